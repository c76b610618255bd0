// call_once races: threads released together on fresh flags, in random
// order; one routine sometimes nests a call_once on another flag. Each
// routine runs exactly once, and no caller returns before it has completed.
#include "harness.hpp"

#include <torqa/once.hpp>
#include <torqa/thread.hpp>

#include <windows.h>

#include <list>

namespace soak {
namespace {

// Each round clears the flags and their counters, then lets several threads loose on the flags in
// use, each in its own shuffled order. The routines take no arguments, so all they need sits at
// namespace scope, and rounds must therefore run one after another. Racers check completion after
// each call, and once_round checks the totals after joining them.
constexpr std::uint32_t flag_count = 4;

workload* current = nullptr;
std::int32_t flags[flag_count];
std::atomic<std::uint32_t> runs[flag_count];
std::atomic<std::uint32_t> completed[flag_count];
std::atomic<bool> slow_routines{false};
std::atomic<bool> nested{false};

// One instance per flag, since call_once is given a plain function that cannot be told which flag
// it serves. The completion mark is stored last, so a caller let through too early finds 0.
template <std::uint32_t F> void routine()
{
    check(runs[F].fetch_add(1) == 0, *current, "a call_once routine ran twice");
    if (slow_routines.load()) {
        Sleep(1);
    }
    // Only routine 0 nests, and only on flag 1, whose routine nests nothing, so two routines can
    // never wait for each other.
    if constexpr (F == 0) {
        if (nested.load()) {
            torqa::call_once(&routine<1>, flags[1]);
        }
    }
    completed[F].store(1);
}

void (*const routines[flag_count])() = {&routine<0>, &routine<1>, &routine<2>, &routine<3>};

void race(rng r, std::uint32_t flags_used, const std::atomic<bool>& go)
{
    std::uint32_t order[flag_count] = {0, 1, 2, 3};
    // Shuffles the first flags_used entries only: with 3 in use, i takes 2 and then 1, and entry 3
    // stays put and unread. With 1 in use the loop does nothing.
    for (std::uint32_t i = flags_used; i-- > 1;) {
        std::swap(order[i], order[r.below(i + 1)]);
    }
    while (!go.load()) {
        torqa::thread::yield();
    }
    for (std::uint32_t i = 0; i < flags_used; ++i) {
        const std::uint32_t f = order[i];
        torqa::call_once(routines[f], flags[f]);
        check(completed[f].load() == 1, *current, "call_once returned before its routine had completed");
        current->ops.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

void once_round(workload& self, std::uint64_t round_seed)
{
    current = &self;
    rng r(round_seed);
    for (std::uint32_t f = 0; f < flag_count; ++f) {
        // Plain writes are enough here, as the previous round joined all its threads and this one
        // has started none.
        flags[f] = 0;
        runs[f].store(0);
        completed[f].store(0);
    }
    const std::uint32_t flags_used = r.between(1, flag_count);
    slow_routines.store(r.one_in(4));
    // The nested flag must be one the round uses, or nobody checks it.
    nested.store(flags_used > 1 && r.one_in(2));
    std::atomic<bool> go{false};
    {
        std::list<torqa::thread> racers;
        const std::uint32_t threads = r.between(2, 8);
        for (std::uint32_t i = 0; i < threads; ++i) {
            racers.emplace_back(
                [i, round_seed, flags_used, &go] { race(rng(stream_seed(round_seed, 1, i)), flags_used, go); });
        }
        go.store(true);
        // The racers refer to go on this stack frame, so they must be joined before it goes away.
        for (torqa::thread& t : racers) {
            t.join();
        }
    }
    for (std::uint32_t f = 0; f < flags_used; ++f) {
        check(runs[f].load() == 1, self, "a call_once routine did not run exactly once");
        check(flags[f] == 1, self, "a flag was not set once its routine had run");
    }
}

} // namespace soak

// Readers, writers, a bounded pool and phases, in one round of threads that
// start together on a latch. Readers check, under the shared lock, a
// snapshot that writers change only under the exclusive lock; a semaphore
// bounds a pool whose occupancy is never above its units; a barrier's phases
// are seen by every thread in order, with one thread sometimes dropping out.
#include "harness.hpp"

#include <torqa/barrier.hpp>
#include <torqa/latch.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/thread.hpp>

#include <chrono>
#include <list>

namespace soak {
namespace {

constexpr std::uint32_t fields = 8;
constexpr std::ptrdiff_t pool_units = 3;

workload* current = nullptr;

struct shared_state {
    torqa::shared_timed_mutex lock;
    std::uint32_t snapshot[fields] = {};
    std::atomic<int> writers_inside{0};
    torqa::counting_semaphore<pool_units> pool{pool_units};
    std::atomic<int> in_pool{0};
    std::atomic<std::uint32_t> phases{0};
};

// Locks through `h`, one time in four with a short deadline; whether held.
template <class Holder> bool take(Holder& h, rng& r)
{
    if (r.one_in(4)) {
        return h.lock_for(std::chrono::milliseconds(r.below(3)));
    }
    h.lock();
    return true;
}

void read(shared_state& s, rng& r)
{
    torqa::shared_timed_mutex::shared_holder h(s.lock, false);
    if (!take(h, r)) {
        return;
    }
    check(s.writers_inside.load() == 0, *current, "a reader inside while a writer is");
    for (std::uint32_t f = 1; f < fields; ++f) {
        check(s.snapshot[f] == s.snapshot[0], *current, "a reader saw a snapshot half written");
    }
}

void write(shared_state& s, rng& r)
{
    torqa::shared_timed_mutex::holder h(s.lock, false);
    if (!take(h, r)) {
        return;
    }
    check(s.writers_inside.fetch_add(1) == 0, *current, "two writers inside at once");
    const std::uint32_t value = s.snapshot[0] + 1;
    for (std::uint32_t& field : s.snapshot) {
        field = value;
    }
    s.writers_inside.fetch_sub(1);
}

void use_pool(shared_state& s, rng& r)
{
    if (r.one_in(3)) {
        if (!s.pool.try_acquire_for(std::chrono::milliseconds(r.below(2)))) {
            return;
        }
    } else {
        s.pool.acquire();
    }
    check(s.in_pool.fetch_add(1) < pool_units, *current, "more threads in the pool than its units");
    s.in_pool.fetch_sub(1);
    s.pool.release();
}

} // namespace

void sync_round(workload& self, std::uint64_t round_seed)
{
    current = &self;
    rng r(round_seed);
    shared_state s;
    const std::uint32_t threads = r.between(2, 8);
    const std::uint32_t phases = r.between(5, 40);
    // One thread may leave after a random phase; the others go on.
    const std::uint32_t leaver = r.one_in(2) ? r.below(threads) : threads;
    const std::uint32_t leaves_after = r.below(phases);
    const auto completion = [&s]() noexcept { s.phases.fetch_add(1); };
    torqa::barrier<decltype(completion)> step(threads, completion);
    torqa::latch start(1);
    {
        std::list<torqa::thread> racers;
        for (std::uint32_t i = 0; i < threads; ++i) {
            racers.emplace_back([&, i] {
                rng mine(stream_seed(round_seed, 2, i));
                start.wait();
                for (std::uint32_t phase = 0; phase < phases; ++phase) {
                    const std::uint32_t ops = mine.between(1, 20);
                    for (std::uint32_t op = 0; op < ops; ++op) {
                        const std::uint32_t what = mine.below(10);
                        if (what < 6) {
                            read(s, mine);
                        } else if (what < 8) {
                            write(s, mine);
                        } else {
                            use_pool(s, mine);
                        }
                        current->ops.fetch_add(1, std::memory_order_relaxed);
                    }
                    check(s.phases.load() == phase, *current, "a phase ended before every thread arrived");
                    if (i == leaver && phase == leaves_after) {
                        step.arrive_and_drop();
                        return;
                    }
                    step.arrive_and_wait();
                    check(s.phases.load() == phase + 1, *current, "a thread went on before its phase ended");
                }
            });
        }
        start.count_down();
        for (torqa::thread& t : racers) {
            t.join();
        }
    }
    check(s.phases.load() == phases, *current, "a phase was lost or counted twice");
    check(s.pool.try_acquire() && s.pool.try_acquire() && s.pool.try_acquire() && !s.pool.try_acquire(), *current,
          "the pool's units did not all come back");
}

} // namespace soak

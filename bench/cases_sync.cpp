// Reader-writer mutexes, semaphores and barriers: uncontended shared and
// exclusive locks, a read-mostly load on 8 threads, a semaphore's acquire
// and release alone and as a ping-pong, and a barrier phase, each next to
// SRWLOCK, the standard library's types and the Win32 objects. This file is
// built as C++20 for the standard's semaphores; a peer that does not finish a
// probe run in time is recorded as hung and not measured, and std::barrier,
// which cannot be bounded, is listed but not run.
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/barrier.hpp>
#include <torqa/latch.hpp>
#include <torqa/mutex.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/shared_mutex.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <version>

#if defined(__cpp_lib_semaphore)
#include <semaphore>
#define TORQA_BENCH_STD_SYNC 1
#endif

namespace torqa_bench {
namespace {

const char* const goal_peer = "no slower than the peer";
const char* const cxx20_missing = " (not in this build: the standard library lacks it)";
// Its waits have no bound, so a hang cannot be cut short without leaving
// blocked threads behind, which were seen to stall the cases after them.
const char* const std_barrier_hangs = "std::barrier (not run: under Wine its phases now and then block for good, "
                                      "seen at 4 and at 8 threads)";
const char* const hung = " (hangs under Wine: a probe run of 200 failed or did not end in 10 s; not measured)";

// Whether one run of `run` over n operations ends, without throwing, within
// `ms`. One that does not end is left blocked on its own thread, which owns
// all it uses; a peer that can bound its own waits throws instead, so that
// no blocked thread of it is left to disturb the cases after it.
bool finishes_within(const sampler& run, std::uint32_t n, DWORD ms)
{
    auto finished = std::make_shared<event>(true);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    std::thread probe([run, n, finished, failed] {
        try {
            run(n);
        } catch (const std::exception&) {
            failed->store(true);
        }
        finished->set();
    });
    const bool ended = WaitForSingleObject(finished->handle(), ms) == WAIT_OBJECT_0;
    if (ended) {
        probe.join();
    } else {
        probe.detach();
    }
    return ended && !failed->load();
}

// A peer measured only if a probe run of it ends in time.
contender probed(const std::string& name, const sampler& run, double target, const std::string& note)
{
    if (!run) {
        return contender(name + cxx20_missing, {}, target, note);
    }
    if (!finishes_within(run, 200, 10000)) {
        return contender(name + hung, {}, target, note);
    }
    return contender(name, run, target, note);
}

template <class L> sampler shared_round()
{
    auto lock = std::make_shared<L>();
    return loop([lock] {
        lock->lock_shared();
        lock->unlock_shared();
    });
}

template <class L> sampler exclusive_round()
{
    auto lock = std::make_shared<L>();
    return loop([lock] {
        lock->lock();
        lock->unlock();
    });
}

// 8 threads share n operations on a table of values: the first thread
// writes on 1% of its operations, every other operation reads. Time per
// operation, from the start signal to the last thread's last operation.
template <class L> sampler read_mostly()
{
    return [](std::uint32_t n) {
        L lock;
        std::uint32_t table[16] = {};
        return contended_runs(8, n, [&](unsigned thread, std::uint32_t share) {
            std::uint32_t sum = 0;
            for (std::uint32_t i = 0; i < share; ++i) {
                if (thread == 0 && i % 100 == 0) {
                    lock.lock();
                    ++table[i % 16];
                    lock.unlock();
                } else {
                    lock.lock_shared();
                    for (const std::uint32_t value : table) {
                        sum += value;
                    }
                    lock.unlock_shared();
                }
            }
            keep(sum);
        });
    };
}

sampler torqa_semaphore_round()
{
    auto s = std::make_shared<torqa::counting_semaphore<>>(1);
    return loop([s] {
        s->acquire();
        s->release();
    });
}

sampler std_semaphore_round()
{
#ifdef TORQA_BENCH_STD_SYNC
    auto s = std::make_shared<std::counting_semaphore<>>(1);
    return loop([s] {
        s->acquire();
        s->release();
    });
#else
    return {};
#endif
}

sampler win32_semaphore_round()
{
    auto s = std::make_shared<semaphore>(1);
    return loop([s] {
        s->wait();
        s->release();
    });
}

// n rounds of a ping-pong between two threads; time per round.
template <class Acquire, class Release> double ping_pong(std::uint32_t n, Acquire acquire, Release release)
{
    std::thread other([&] {
        for (std::uint32_t i = 0; i < n; ++i) {
            acquire(0);
            release(1);
        }
    });
    const double start = seconds_now();
    for (std::uint32_t i = 0; i < n; ++i) {
        release(0);
        acquire(1);
    }
    const double elapsed = seconds_now() - start;
    other.join();
    return elapsed;
}

sampler torqa_ping_pong()
{
    return [](std::uint32_t n) {
        torqa::binary_semaphore s[2] = {torqa::binary_semaphore(0), torqa::binary_semaphore(0)};
        return ping_pong(
            n, [&](int i) { s[i].acquire(); }, [&](int i) { s[i].release(); });
    };
}

sampler std_ping_pong()
{
#ifdef TORQA_BENCH_STD_SYNC
    // Each wait is bounded, and after one runs out neither thread waits
    // again, so a lost wake ends the run with an error instead of a hang.
    return [](std::uint32_t n) {
        std::binary_semaphore s[2] = {std::binary_semaphore(0), std::binary_semaphore(0)};
        std::atomic<bool> lost{false};
        const double seconds = ping_pong(
            n,
            [&](int i) {
                if (!lost.load() && !s[i].try_acquire_for(std::chrono::seconds(2))) {
                    lost.store(true);
                }
            },
            [&](int i) { s[i].release(); });
        if (lost.load()) {
            throw std::runtime_error("std::binary_semaphore lost a release");
        }
        return seconds;
    };
#else
    return {};
#endif
}

sampler win32_ping_pong()
{
    return [](std::uint32_t n) {
        semaphore s[2] = {semaphore(0, 1), semaphore(0, 1)};
        return ping_pong(
            n, [&](int i) { s[i].wait(); }, [&](int i) { s[i].release(); });
    };
}

// The bounded queue on two semaphores, free slots and items, and a lock
// around the ring, as a new user writes it.
template <class Slots, class Lock, class Acquire, class Release>
double semaphore_queue(Slots& free_slots, Slots& items, Lock& lock, Acquire acquire, Release release)
{
    ring r;
    return bounded_queue_run(
        [&](std::uint32_t value) {
            acquire(free_slots);
            {
                const std::lock_guard<Lock> hold(lock);
                r.push(value);
            }
            release(items);
        },
        [&] {
            acquire(items);
            std::uint32_t value;
            {
                const std::lock_guard<Lock> hold(lock);
                value = r.pop();
            }
            release(free_slots);
            return value;
        });
}

double torqa_semaphore_queue(std::uint32_t)
{
    torqa::counting_semaphore<ring::slots> free_slots(ring::slots);
    torqa::counting_semaphore<ring::slots> items(0);
    torqa::mutex lock;
    return semaphore_queue(
        free_slots, items, lock, [](auto& s) { s.acquire(); }, [](auto& s) { s.release(); });
}

sampler std_semaphore_queue()
{
#ifdef TORQA_BENCH_STD_SYNC
    // As in the ping-pong, a lost release ends the run with an error.
    return [](std::uint32_t) {
        std::counting_semaphore<ring::slots> free_slots(ring::slots);
        std::counting_semaphore<ring::slots> items(0);
        std::mutex lock;
        std::atomic<bool> lost{false};
        const double seconds = semaphore_queue(
            free_slots, items, lock,
            [&](auto& s) {
                if (!lost.load() && !s.try_acquire_for(std::chrono::seconds(2))) {
                    lost.store(true);
                }
            },
            [](auto& s) { s.release(); });
        if (lost.load()) {
            throw std::runtime_error("std::counting_semaphore lost a release");
        }
        return seconds;
    };
#else
    return {};
#endif
}

double win32_semaphore_queue(std::uint32_t)
{
    semaphore free_slots(ring::slots, ring::slots);
    semaphore items(0, ring::slots);
    critical_section lock;
    return semaphore_queue(
        free_slots, items, lock, [](semaphore& s) { s.wait(); }, [](semaphore& s) { s.release(); });
}

// A barrier of an interlocked count and two Win32 semaphores, one per
// turnstile.
class semaphore_pair_barrier {
public:
    explicit semaphore_pair_barrier(LONG threads)
        : m_threads(threads)
    {
    }
    void arrive_and_wait()
    {
        pass(m_arriving, m_in, +1, m_threads);
        pass(m_arriving, m_out, -1, 0);
    }

private:
    void pass(std::atomic<LONG>& count, semaphore& turnstile, LONG step, LONG last)
    {
        if (count.fetch_add(step) + step == last) {
            turnstile.release(m_threads);
        }
        turnstile.wait();
    }

    const LONG m_threads;
    std::atomic<LONG> m_arriving{0};
    semaphore m_in{0};
    semaphore m_out{0};
};

// n phases of `threads` threads; time per phase.
template <class Barrier> sampler phases(unsigned threads)
{
    return [threads](std::uint32_t n) {
        Barrier b(threads);
        std::vector<std::thread> others;
        for (unsigned t = 1; t < threads; ++t) {
            others.emplace_back([&] {
                for (std::uint32_t i = 0; i < n; ++i) {
                    b.arrive_and_wait();
                }
            });
        }
        const double start = seconds_now();
        for (std::uint32_t i = 0; i < n; ++i) {
            b.arrive_and_wait();
        }
        const double elapsed = seconds_now() - start;
        for (std::thread& t : others) {
            t.join();
        }
        return elapsed;
    };
}

} // namespace

void add_sync_cases(std::vector<bench_case>& cases)
{
    const std::string rw = "Reader-writer mutexes";
    cases.push_back({rw,
                     "shared_mutex: lock_shared and unlock_shared, uncontended",
                     {"torqa::shared_mutex", shared_round<torqa::shared_mutex>()},
                     {contender("SRWLOCK, shared", shared_round<srw_lock>(), 1.0, goal_peer),
                      contender("std::shared_mutex", shared_round<std::shared_mutex>(), 1.0, goal_peer),
                      contender("critical section", exclusive_round<critical_section>())}});
    cases.push_back({rw,
                     "shared_mutex: lock and unlock, uncontended",
                     {"torqa::shared_mutex", exclusive_round<torqa::shared_mutex>()},
                     {contender("SRWLOCK, exclusive", exclusive_round<srw_lock>(), 1.0, goal_peer),
                      contender("std::shared_mutex", exclusive_round<std::shared_mutex>(), 1.0, goal_peer),
                      contender("critical section", exclusive_round<critical_section>())}});
    cases.push_back({rw,
                     "shared_mutex: read-mostly, 8 threads, one writing 1% (time per operation)",
                     {"torqa::shared_mutex", read_mostly<torqa::shared_mutex>()},
                     {contender("std::shared_mutex", read_mostly<std::shared_mutex>(), 1.0, goal_peer),
                      contender("SRWLOCK", read_mostly<srw_lock>())}});
    const std::string sem = "Semaphores and barriers";
    cases.push_back({sem,
                     "counting_semaphore: acquire and release, uncontended",
                     {"torqa::counting_semaphore", torqa_semaphore_round()},
                     {contender("Win32 semaphore", win32_semaphore_round()),
                      probed("std::counting_semaphore", std_semaphore_round(), 1.0, goal_peer)}});
    cases.push_back(
        {sem,
         "binary_semaphore: ping-pong between two threads (time per round)",
         {"torqa::binary_semaphore", torqa_ping_pong()},
         {contender("Win32 semaphores", win32_ping_pong()), probed("std::binary_semaphore", std_ping_pong(), 0, {})}});
    cases.push_back(bounded_queue_case(
        sem, "counting_semaphore: bounded queue of 64 slots, 4 producers, 4 consumers, 100,000 items (time per item)",
        {"two torqa::counting_semaphores, torqa::mutex", torqa_semaphore_queue},
        {contender("Win32 semaphore pair, critical section", win32_semaphore_queue, 1.0, goal_peer),
         probed("two std::counting_semaphores, std::mutex", std_semaphore_queue(), 1.0, goal_peer)}));
    for (unsigned threads : {4u, 8u}) {
        cases.push_back({sem,
                         "barrier: one phase, " + std::to_string(threads) + " threads",
                         {"torqa::barrier", phases<torqa::barrier<>>(threads)},
                         {contender("Win32 semaphore pair", phases<semaphore_pair_barrier>(threads)),
                          contender(std_barrier_hangs)}});
    }
}

void add_sync_counts(std::vector<count_case>& counts)
{
    static torqa::shared_timed_mutex rw;
    static torqa::counting_semaphore<> units(1);
    static torqa::latch never(0x7FFFFFFF);
    const unsigned n = 200;
    counts.push_back(count_each("shared_mutex: lock_shared and unlock_shared, uncontended", n, 0, 0, [] {
        rw.lock_shared();
        rw.unlock_shared();
    }));
    counts.push_back(count_each("shared_mutex: lock and unlock, uncontended", n, 0, 0, [] {
        rw.lock();
        rw.unlock();
    }));
    counts.push_back(count_each("counting_semaphore: acquire and release, uncontended", n, 0, 0, [] {
        units.acquire();
        units.release();
    }));
    counts.push_back(count_each("latch: count_down short of zero", n, 0, 0, [] { never.count_down(); }));
    // Per item: a kernel call only where a producer or consumer must sleep.
    counts.push_back({"counting_semaphore: bounded queue, 4 producers, 4 consumers, per item", 100000,
                      [](count_window& window, unsigned) {
                          window.begin();
                          torqa_semaphore_queue(0);
                          window.end();
                      },
                      0, -1});
}

} // namespace torqa_bench

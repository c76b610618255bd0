// Barriers on the real DLL: phases that every thread sees in order, the
// completion function once per phase on an arriving thread before anyone is
// released, arrive and wait apart, and threads that drop out.
#include <torqa/barrier.hpp>
#include <torqa/stop_token.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::test_thread;

// Counts phases; notes the threads it ran on.
struct phase_counter {
    std::atomic<int>* phases;
    std::atomic<DWORD>* ran_on;
    void operator()() noexcept
    {
        // A moment's delay, so that a thread released early would see the
        // count not yet moved on.
        Sleep(1);
        ran_on->store(GetCurrentThreadId());
        phases->fetch_add(1);
    }
};

TEST(barrier, each_phase_completes_once_on_an_arriving_thread_before_any_is_released)
{
    const int threads = 4;
    const int rounds = 40;
    std::atomic<int> phases{0};
    std::atomic<DWORD> ran_on{0};
    torqa::barrier<phase_counter> step(threads, phase_counter{&phases, &ran_on});
    std::atomic<int> out_of_order{0};
    std::vector<DWORD> ids(threads, 0);
    std::atomic<int> foreign{0};
    {
        std::vector<std::unique_ptr<test_thread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.push_back(std::make_unique<test_thread>([&, t] {
                ids[t] = GetCurrentThreadId();
                // Before this thread arrives the phase cannot end, and after
                // it is released the next cannot: the count is exact at both.
                for (int round = 0; round < rounds; ++round) {
                    if (phases.load() != round) {
                        out_of_order.fetch_add(1);
                    }
                    step.arrive_and_wait();
                    if (phases.load() != round + 1) {
                        out_of_order.fetch_add(1);
                    }
                }
            }));
        }
        for (auto& w : workers) {
            EXPECT_TRUE(w->join());
        }
    }
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(phases.load(), rounds);
    EXPECT_NE(std::find(ids.begin(), ids.end(), ran_on.load()), ids.end());
}

TEST(barrier, arrive_and_wait_apart_and_a_token_of_an_ended_phase)
{
    std::atomic<int> phases{0};
    std::atomic<DWORD> ran_on{0};
    torqa::barrier<phase_counter> step(2, phase_counter{&phases, &ran_on});
    auto first = step.arrive();
    EXPECT_EQ(phases.load(), 0);
    std::atomic<DWORD> other_id{0};
    test_thread other([&] {
        other_id.store(GetCurrentThreadId());
        step.arrive_and_wait();
    });
    EXPECT_TRUE(other.join());
    EXPECT_EQ(phases.load(), 1);
    // The arrival that ended the phase ran the completion.
    EXPECT_EQ(ran_on.load(), other_id.load());
    step.wait(std::move(first));
    // The next phase: this thread's arrival waits for the other's.
    auto second = step.arrive();
    test_thread late([&] {
        Sleep(held_ms);
        step.arrive_and_wait();
    });
    step.wait(std::move(second));
    EXPECT_EQ(phases.load(), 2);
    EXPECT_TRUE(late.join());
}

TEST(barrier, a_thread_that_drops_out_is_no_longer_expected)
{
    std::atomic<int> phases{0};
    std::atomic<DWORD> ran_on{0};
    torqa::barrier<phase_counter> step(3, phase_counter{&phases, &ran_on});
    test_thread leaver([&] {
        step.arrive_and_wait();
        step.arrive_and_drop();
    });
    std::vector<std::unique_ptr<test_thread>> stayers;
    for (int t = 0; t < 2; ++t) {
        stayers.push_back(std::make_unique<test_thread>([&] {
            for (int round = 0; round < 10; ++round) {
                step.arrive_and_wait();
            }
        }));
    }
    for (auto& s : stayers) {
        EXPECT_TRUE(s->join());
    }
    EXPECT_TRUE(leaver.join());
    EXPECT_EQ(phases.load(), 10);
}

TEST(barrier, a_thread_stopped_in_its_phase_withdraws_so_that_every_phase_still_ends_for_the_others)
{
    enum class leaving { by_wait, by_arrive_and_wait, stopped_before };
    for (const leaving how : {leaving::by_wait, leaving::by_arrive_and_wait, leaving::stopped_before}) {
        std::atomic<int> phases{0};
        std::atomic<DWORD> ran_on{0};
        torqa::barrier<phase_counter> step(3, phase_counter{&phases, &ran_on});
        torqa::stop_source source;
        if (how == leaving::stopped_before) {
            source.request_stop();
            EXPECT_FALSE(step.arrive_and_wait(source.get_token()));
        } else {
            // Alone in phase 0, so nothing but the stop ends its wait.
            const test_thread stopper([&] {
                Sleep(50);
                source.request_stop();
            });
            EXPECT_FALSE(how == leaving::by_wait ? step.wait(step.arrive(), source.get_token())
                                                 : step.arrive_and_wait(source.get_token()));
        }
        // Its arrival counts in phase 0 and it is expected in no later one:
        // the other two go on without it. A stayer's wait that the watchdog
        // must end marks a phase that never came.
        torqa::stop_source watchdog;
        std::atomic<int> stayed{0};
        std::vector<std::unique_ptr<test_thread>> stayers;
        for (int t = 0; t < 2; ++t) {
            stayers.push_back(std::make_unique<test_thread>([&] {
                for (int round = 0; round < 4; ++round) {
                    if (!step.arrive_and_wait(watchdog.get_token())) {
                        return;
                    }
                    stayed.fetch_add(1);
                }
            }));
        }
        const DWORD start = GetTickCount();
        while (stayed.load() < 8 && GetTickCount() - start < bound_ms) {
            Sleep(1);
        }
        watchdog.request_stop();
        for (auto& s : stayers) {
            EXPECT_TRUE(s->join());
        }
        EXPECT_EQ(stayed.load(), 8);
        EXPECT_EQ(phases.load(), 4);
    }
}

TEST(barrier, a_stop_after_the_phase_ended_returns_true_and_the_thread_stays_expected)
{
    std::atomic<int> phases{0};
    std::atomic<DWORD> ran_on{0};
    torqa::barrier<phase_counter> step(2, phase_counter{&phases, &ran_on});
    torqa::stop_source source;
    test_thread partner([&] {
        for (int round = 0; round < 3; ++round) {
            step.arrive_and_wait();
        }
    });
    auto ended = step.arrive();
    while (phases.load() == 0) {
        Sleep(1);
    }
    source.request_stop();
    EXPECT_TRUE(step.wait(std::move(ended), source.get_token()));
    // Still one of the two: the partner's later phases wait for it.
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_TRUE(partner.join());
    EXPECT_EQ(phases.load(), 3);
}

TEST(barrier, the_default_completion_does_nothing_and_phases_repeat)
{
    torqa::barrier<> step(2);
    std::atomic<int> rounds{0};
    test_thread other([&] {
        for (int i = 0; i < 100; ++i) {
            step.arrive_and_wait();
            rounds.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i) {
        step.arrive_and_wait();
    }
    EXPECT_TRUE(other.join());
    EXPECT_EQ(rounds.load(), 100);
    EXPECT_EQ(torqa::barrier<>::max(), 0x7FFFFFFF);
}

// One waiter in each phase, the other arrival ending it: each phase's end
// gives one unit, one for each waiter of its own.
TEST(barrier, each_phase_end_gives_its_own_waiters_one_unit_each)
{
    torqa::barrier<> step(2);
    std::atomic<DWORD> waiter_id{0};
    const HANDLE blocking = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(blocking, nullptr);
    std::vector<LONG> given;
    TORQA_HOOK(ReleaseSemaphore)
    releases("ReleaseSemaphore", [&](HANDLE semaphore, LONG count, LONG* previous) {
        given.push_back(count);
        return releases.original()(semaphore, count, previous);
    });
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        if (GetCurrentThreadId() == waiter_id.load()) {
            SetEvent(blocking);
        }
        return waits.original()(object, ms);
    });
    const int phases = 4;
    test_thread waiter([&] {
        waiter_id = GetCurrentThreadId();
        for (int i = 0; i < phases; ++i) {
            step.arrive_and_wait();
        }
    });
    for (int i = 0; i < phases; ++i) {
        // The waiter is counted in and blocks; this arrival ends the phase.
        ASSERT_EQ(WaitForSingleObject(blocking, bound_ms), WAIT_OBJECT_0) << "phase " << i;
        step.wait(step.arrive());
    }
    EXPECT_TRUE(waiter.join());
    CloseHandle(blocking);
    EXPECT_EQ(given, std::vector<LONG>(phases, 1));
}

// A waiter of phase 0, slow to take the unit that the phase's end gave it,
// shares its semaphore with the waiters of phase 2: one of them takes the
// unit first, and must give it back, or the slow waiter is stranded.
TEST(barrier, a_unit_taken_by_a_waiter_two_phases_ahead_goes_back_to_the_slow_waiter)
{
    torqa::barrier<> step(2);
    std::atomic<DWORD> slow_id{0};
    std::atomic<DWORD> ahead_id{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> took{false};
    event slow_counted_in;
    event unit_taken;
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        const DWORD self = GetCurrentThreadId();
        if (self == slow_id.load() && !paused.exchange(true)) {
            slow_counted_in.set();
            unit_taken.wait();
        }
        // Once it has taken the unit and waits again, its phase still on.
        if (self == ahead_id.load() && took.load()) {
            unit_taken.set();
        }
        const DWORD res = waits.original()(object, ms);
        if (self == ahead_id.load() && res == WAIT_OBJECT_0) {
            took = true;
        }
        return res;
    });
    test_thread slow([&] {
        slow_id = GetCurrentThreadId();
        step.arrive_and_wait();
    });
    ASSERT_TRUE(slow_counted_in.wait());
    step.wait(step.arrive()); // ends phase 0
    auto in_phase_1 = step.arrive();
    test_thread ahead([&] {
        ahead_id = GetCurrentThreadId();
        step.wait(step.arrive()); // ends phase 1
        step.arrive_and_wait();
    });
    ASSERT_TRUE(unit_taken.wait());
    step.wait(std::move(in_phase_1));
    step.wait(step.arrive()); // ends phase 2
    EXPECT_TRUE(slow.join());
    EXPECT_TRUE(ahead.join());
}

} // namespace

// Barriers on the real DLL: phases that every thread sees in order, the
// completion function once per phase on an arriving thread before anyone is
// released, arrive and wait apart, and threads that drop out.
#include <torqa/barrier.hpp>

#include <gtest/gtest.h>

#include "mutex_support.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using mutex_test::bound_ms;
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

} // namespace

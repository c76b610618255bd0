// Counting semaphores on the real DLL: exact counts under contention, each
// release handed to a waiter, the timed forms against the caller's clock, a
// release past the maximum, and no kernel call while nobody waits.
#include <torqa/semaphore.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"
#include "sync_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::test_thread;

// Takes every unit left without blocking; returns how many there were.
template <class S> int drain(S& s)
{
    int units = 0;
    while (s.try_acquire()) {
        ++units;
    }
    return units;
}

TEST(counting_semaphore, never_admits_more_than_its_units_under_eight_threads)
{
    torqa::counting_semaphore<3> s(3);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> passes{0};
    {
        std::vector<std::unique_ptr<test_thread>> threads;
        for (int t = 0; t < 8; ++t) {
            threads.push_back(std::make_unique<test_thread>([&] {
                for (int i = 0; i < 300; ++i) {
                    s.acquire();
                    const int now = inside.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    passes.fetch_add(1);
                    inside.fetch_sub(1);
                    s.release();
                }
            }));
        }
        for (auto& t : threads) {
            EXPECT_TRUE(t->join());
        }
    }
    EXPECT_EQ(passes.load(), 8 * 300);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(drain(s), 3);
}

// Each row: units at the start, then a release; what try_acquire finds.
TEST(counting_semaphore, try_acquire_takes_exactly_the_units_released)
{
    struct row {
        std::ptrdiff_t initial;
        std::ptrdiff_t released;
    };
    for (const row& r : {row{0, 0}, row{0, 1}, row{2, 0}, row{2, 5}, row{0, 9}}) {
        torqa::counting_semaphore<10> s(r.initial);
        s.release(r.released);
        EXPECT_EQ(drain(s), int(r.initial + r.released));
    }
    EXPECT_EQ(torqa::counting_semaphore<10>::max(), 10);
    EXPECT_EQ(torqa::binary_semaphore::max(), 1);
}

// A release of n units with k threads waiting lets min(n, k) of them go
// and leaves the rest as units.
TEST(counting_semaphore, a_release_goes_to_the_waiters_first_and_the_rest_is_kept)
{
    torqa::counting_semaphore<10> s(0);
    std::atomic<int> through{0};
    std::vector<std::unique_ptr<test_thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<test_thread>([&] {
            s.acquire();
            through.fetch_add(1);
        }));
    }
    Sleep(held_ms);
    EXPECT_EQ(through.load(), 0);
    s.release(5);
    for (auto& w : waiters) {
        EXPECT_TRUE(w->join());
    }
    EXPECT_EQ(through.load(), 3);
    EXPECT_EQ(drain(s), 2);
}

TEST(counting_semaphore, timed_acquires_give_up_at_the_deadline_by_the_callers_clock_block_and_take_nothing)
{
    using namespace std::chrono;
    torqa::counting_semaphore<4> s(0);
    const milliseconds wait(150);
    const long long cpu_before = sync_test::thread_cpu_ms();
    const auto steady_start = steady_clock::now();
    EXPECT_FALSE(s.try_acquire_for(wait));
    EXPECT_GE(steady_clock::now() - steady_start, wait);
    const auto system_deadline = system_clock::now() + wait;
    EXPECT_FALSE(s.try_acquire_until(system_deadline));
    EXPECT_GE(system_clock::now(), system_deadline);
    const torqa::xtime deadline = torqa::xtime_after(wait);
    EXPECT_FALSE(s.try_acquire_until(deadline));
    EXPECT_GE(torqa::xtime_compare(torqa::xtime_now(), deadline), 0);
    EXPECT_FALSE(s.try_acquire_until(torqa::xtime{0, 0}));
    EXPECT_LT(sync_test::thread_cpu_ms() - cpu_before, 3 * wait.count() / 2);
    // Those that gave up are no longer counted as waiting: a release stays
    // a unit.
    s.release(1);
    EXPECT_EQ(drain(s), 1);
    // A timed acquire gets a release that comes before its deadline.
    test_thread releaser([&] {
        Sleep(held_ms);
        s.release(1);
    });
    EXPECT_TRUE(s.try_acquire_for(milliseconds(bound_ms)));
    EXPECT_TRUE(releaser.join());
}

// Many timed waiters giving up while releases come: every unit released is
// either taken or still there, never lost to a waiter that left.
TEST(counting_semaphore, waiters_that_give_up_while_units_come_lose_none)
{
    torqa::counting_semaphore<1000> s(0);
    std::atomic<int> taken{0};
    {
        std::vector<std::unique_ptr<test_thread>> waiters;
        for (int t = 0; t < 6; ++t) {
            waiters.push_back(std::make_unique<test_thread>([&] {
                for (int i = 0; i < 40; ++i) {
                    if (s.try_acquire_for(std::chrono::milliseconds(1))) {
                        taken.fetch_add(1);
                    }
                }
            }));
        }
        for (int i = 0; i < 100; ++i) {
            s.release(1);
            Sleep(0);
        }
        for (auto& w : waiters) {
            EXPECT_TRUE(w->join());
        }
    }
    EXPECT_EQ(taken.load() + drain(s), 100);
}

// A release that comes between a timed acquire's last wait and its giving
// up: the acquire counts as a waiter there, so the release's unit is its own
// and it takes it; nothing is left over for later acquires.
TEST(counting_semaphore, a_release_that_meets_a_timed_acquire_giving_up_goes_to_it_once)
{
    torqa::counting_semaphore<4> s(0);
    bool released = false;
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        const DWORD res = waits.original()(object, ms);
        if (res == WAIT_TIMEOUT && ms == 0 && !released) {
            released = true;
            s.release(1);
        }
        return res;
    });
    EXPECT_TRUE(s.try_acquire_until(torqa::xtime{0, 0}));
    EXPECT_TRUE(released);
    EXPECT_FALSE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire_until(torqa::xtime{0, 0}));
}

TEST(counting_semaphore, a_release_past_the_maximum_is_reported_and_the_count_stops_there)
{
    mutex_test::assertions reports;
    torqa::counting_semaphore<2> s(1);
    s.release(5);
    reports.expect({"due <= m_most"}, "src/semaphore.cpp");
    EXPECT_EQ(drain(s), 2);
}

// `waiting` threads block in an empty semaphore of at most Max units, and
// once all are in the kernel's wait, `update` units are released: returns
// how many threads got through and how many units were left. Every waiter
// must be due a unit, or its thread is stopped at the bound.
template <std::ptrdiff_t Max> std::pair<int, int> release_to_blocked(int waiting, std::ptrdiff_t update)
{
    torqa::counting_semaphore<Max> s(0);
    std::atomic<int> blocked{0};
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        if (ms == INFINITE) {
            blocked.fetch_add(1);
        }
        return waits.original()(object, ms);
    });
    std::atomic<int> through{0};
    std::vector<std::unique_ptr<test_thread>> waiters;
    for (int i = 0; i < waiting; ++i) {
        waiters.push_back(std::make_unique<test_thread>([&] {
            s.acquire();
            through.fetch_add(1);
        }));
    }
    for (DWORD ms = 0; blocked.load() < waiting && ms < bound_ms; ++ms) {
        Sleep(1);
    }
    EXPECT_EQ(blocked.load(), waiting);
    s.release(update);
    for (auto& w : waiters) {
        EXPECT_TRUE(w->join());
    }
    return {through.load(), drain(s)};
}

// The waiters are owed their units before the count stops at max().
TEST(counting_semaphore, a_release_past_the_maximum_gives_the_waiters_their_units_first)
{
    EXPECT_EQ(release_to_blocked<1>(3, 3), std::make_pair(3, 0));
    EXPECT_EQ(release_to_blocked<5>(2, 7), std::make_pair(2, 5));
    mutex_test::assertions reports;
    EXPECT_EQ(release_to_blocked<1>(2, 5), std::make_pair(2, 1));
    reports.expect({"due <= m_most"}, "src/semaphore.cpp");
}

// Each form with a token, on a semaphore.
using semaphore_form = bool (*)(torqa::counting_semaphore<4>& s, const torqa::stop_token& token);
const semaphore_form semaphore_token_forms[] = {
    [](torqa::counting_semaphore<4>& s, const torqa::stop_token& token) { return s.acquire(token); },
    [](torqa::counting_semaphore<4>& s, const torqa::stop_token& token) { return s.try_acquire_for(60s, token); },
    [](torqa::counting_semaphore<4>& s, const torqa::stop_token& token) {
        return s.try_acquire_until(std::chrono::steady_clock::now() + 60s, token);
    },
    [](torqa::counting_semaphore<4>& s, const torqa::stop_token& token) {
        return s.try_acquire_until(torqa::xtime_after(60s), token);
    },
};

TEST(counting_semaphore, a_stop_ends_each_token_form_taking_nothing_and_a_unit_there_is_still_taken)
{
    for (const semaphore_form acquire : semaphore_token_forms) {
        torqa::counting_semaphore<4> s(0);
        sync_test::expect_ended_by_a_stop([&](const torqa::stop_token& token) { return acquire(s, token); });
        // The stopped waits took nothing and left no count behind.
        s.release(2);
        torqa::stop_source stopped;
        stopped.request_stop();
        EXPECT_TRUE(acquire(s, stopped.get_token()));
        EXPECT_EQ(drain(s), 1);
        // A release to a waiter with a token reaches it.
        torqa::stop_source source;
        test_thread releaser([&] {
            Sleep(20);
            s.release();
        });
        EXPECT_TRUE(acquire(s, source.get_token()));
        EXPECT_TRUE(releaser.join());
        EXPECT_EQ(drain(s), 0);
    }
}

TEST(binary_semaphore, a_ping_pong_between_two_threads_runs_every_round)
{
    torqa::binary_semaphore ping(0);
    torqa::binary_semaphore pong(0);
    const int rounds = 2000;
    int answered = 0;
    test_thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!ping.try_acquire_for(std::chrono::milliseconds(bound_ms))) {
                return;
            }
            ++answered;
            pong.release();
        }
    });
    int returned = 0;
    for (int i = 0; i < rounds; ++i) {
        ping.release();
        if (!pong.try_acquire_for(std::chrono::milliseconds(bound_ms))) {
            break;
        }
        ++returned;
    }
    EXPECT_TRUE(other.join());
    EXPECT_EQ(returned, rounds);
    EXPECT_EQ(answered, rounds);
}

TEST(counting_semaphore, acquire_and_release_that_nobody_waits_for_make_no_kernel_call)
{
    torqa::counting_semaphore<8> s(4);
    TORQA_HOOK(WaitForSingleObject) waits("WaitForSingleObject", torqa_test::pass_through(waits));
    TORQA_HOOK(ReleaseSemaphore) releases("ReleaseSemaphore", torqa_test::pass_through(releases));
    for (int i = 0; i < 100; ++i) {
        s.acquire();
        EXPECT_TRUE(s.try_acquire());
        EXPECT_TRUE(s.try_acquire_for(std::chrono::milliseconds(1)));
        s.release(3);
    }
    EXPECT_EQ(waits.calls(), 0);
    EXPECT_EQ(releases.calls(), 0);
}

} // namespace

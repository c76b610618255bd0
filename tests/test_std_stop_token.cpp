// Compiled as C++20: every form with a token takes a std::stop_token, which a
// std::stop_source's request ends as a torqa one's does, and a jthread hands
// a callable that takes one a token that request_stop() stops.
#include <torqa/barrier.hpp>
#include <torqa/condition.hpp>
#include <torqa/jthread.hpp>
#include <torqa/latch.hpp>
#include <torqa/mutex.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "mutex_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

// The tests below hand std::stop_token straight to torqa's own waits, so a build where this macro
// is not 1 stops here with one clear failure.
static_assert(TORQA_STD_STOP_TOKEN == 1);

namespace {

using namespace std::chrono_literals;
using mutex_test::event;
using mutex_test::test_thread;

// A wait of each family that nothing but a stop ends, given a std token.
struct std_token_wait {
    const char* what;
    std::function<bool(const std::stop_token& token)> wait;
};

TEST(std_stop_token, a_request_on_its_source_ends_each_familys_wait_with_false)
{
    // These start out blocking: the semaphore has no permit, the latch is one count short, and the
    // barrier expects two arrivals but gets one. `running` and `holder` stay parked on `go`, so
    // joining the one or locking `held` blocks too.
    torqa::counting_semaphore<1> empty(0);
    torqa::latch closed(1);
    torqa::barrier<> meeting(2);
    torqa::shared_timed_mutex held;
    torqa::mutex m;
    torqa::condition never_notified;
    event go;
    event taken;
    torqa::thread running([&] { go.wait(); });
    test_thread holder([&] {
        held.lock();
        taken.set();
        go.wait();
        held.unlock();
    });
    // Without this wait the shared mutex rows could find `held` still free, take it and return
    // true.
    ASSERT_TRUE(taken.wait());
    const std::vector<std_token_wait> waits = {
        {"semaphore acquire", [&](const std::stop_token& t) { return empty.acquire(t); }},
        {"semaphore try_acquire_for", [&](const std::stop_token& t) { return empty.try_acquire_for(60s, t); }},
        {"latch wait", [&](const std::stop_token& t) { return closed.wait(t); }},
        {"latch wait_for", [&](const std::stop_token& t) { return closed.wait_for(60s, t); }},
        {"thread join", [&](const std::stop_token& t) { return running.join(t); }},
        {"thread try_join_for", [&](const std::stop_token& t) { return running.try_join_for(60s, t); }},
        {"shared mutex lock", [&](const std::stop_token& t) { return held.lock(t); }},
        {"shared mutex try_lock_shared_for",
         [&](const std::stop_token& t) { return held.try_lock_shared_for(60s, t); }},
        {"sleep_for", [](const std::stop_token& t) { return torqa::this_thread::sleep_for(60s, t); }},
        {"condition wait",
         [&](const std::stop_token& t) {
             torqa::mutex::holder h(m);
             return never_notified.wait(h, t, [] { return false; });
         }},
        {"condition wait_for",
         [&](const std::stop_token& t) {
             torqa::mutex::holder h(m);
             return never_notified.wait_for(h, t, 60s, [] { return false; });
         }},
        // Last: the barrier's waiter withdraws, which no other row sees.
        {"barrier arrive_and_wait", [&](const std::stop_token& t) { return meeting.arrive_and_wait(t); }},
    };
    for (const std_token_wait& row : waits) {
        SCOPED_TRACE(row.what);
        // A request can't be taken back, so each row needs a fresh source; with a shared one,
        // later rows would meet a token that is already stopped and never test a blocked wait.
        std::stop_source source;
        const auto start = std::chrono::steady_clock::now();
        {
            // The 50 ms give the main thread time to block before the request. The inner scope
            // ends the stopper before the `source` it refers to.
            const test_thread stopper([&] {
                Sleep(50);
                source.request_stop();
            });
            EXPECT_FALSE(row.wait(source.get_token()));
        }
        // A timed row that ignored its token would also return false, but only after 60 s; the 10
        // s limit tells the two apart.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    // Both `running` and `holder` wait on `go`, so this one call has to let both through.
    go.set();
    // A default token has no stop state, so true can only mean the thread ended. It also shows
    // that the two stopped joins above left the thread joinable.
    EXPECT_TRUE(running.join(std::stop_token()));
    EXPECT_TRUE(holder.join());
}

TEST(std_stop_token, a_token_that_cannot_stop_waits_for_what_it_waits_for)
{
    torqa::counting_semaphore<1> s(0);
    test_thread releaser([&] {
        Sleep(20);
        s.release();
    });
    EXPECT_TRUE(s.acquire(std::stop_token()));
    EXPECT_TRUE(releaser.join());
    EXPECT_TRUE(torqa::this_thread::sleep_for(1ms, std::stop_token()));
}

TEST(std_stop_token, a_jthread_callable_that_takes_one_is_stopped_by_request_stop)
{
    std::atomic<int> rounds{0};
    std::atomic<bool> saw_stop{false};
    {
        torqa::jthread worker(
            [&](std::stop_token token, int step) {
                // The sleep returns true after a full millisecond and false on a stop, so the
                // request itself ends the loop. `step` is the 1 passed after the callable; the
                // token is put in front of it.
                while (torqa::this_thread::sleep_for(1ms, token)) {
                    rounds.fetch_add(step);
                }
                saw_stop = token.stop_requested();
            },
            1);
        // Waiting for one finished round makes sure the request meets a worker already in its
        // loop.
        while (rounds.load() == 0) {
            Sleep(1);
        }
        EXPECT_TRUE(worker.request_stop());
        EXPECT_TRUE(worker.try_join_for(10s));
    }
    EXPECT_TRUE(saw_stop.load());
    // The destructor's own request reaches one that was never asked before.
    std::atomic<bool> ended{false};
    {
        torqa::jthread worker([&](std::stop_token token) {
            // The callback runs during the request or, if that came first, inside this
            // constructor; `ended` is set either way before the worker returns.
            std::stop_callback wake(token, [&] { ended = true; });
            while (!token.stop_requested()) {
                Sleep(1);
            }
        });
    }
    EXPECT_TRUE(ended.load());
}

} // namespace

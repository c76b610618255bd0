// The thread pool: results and escaped exceptions, priorities, idle waits,
// nested waits that help instead of deadlocking, shutdown with queued work,
// cancellation and stop, the default pool and async, and timers.
#include <torqa/future.hpp>
#include <torqa/thread.hpp>
#include <torqa/thread_pool.hpp>

#include <gtest/gtest.h>

#include "task_support.hpp"
#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using torqa_test::event;
using torqa_test::patience_ms;

const auto patience = std::chrono::milliseconds(patience_ms);

using torqa_test::lost_call;
using torqa_test::recording_task_handler;

// The options of a pool of one worker named `name`.
torqa::pool_options one_worker(const char* name)
{
    torqa::pool_options options;
    options.threads = 1;
    options.name = name;
    return options;
}

// A worker kept busy until the gate opens.
void block_until(torqa::thread_pool& pool, event& gate, event& entered)
{
    pool.post([&gate, &entered] {
        entered.set();
        EXPECT_TRUE(gate.wait());
    });
    ASSERT_TRUE(entered.wait());
}

TEST(thread_pool, runs_submitted_work_with_arguments_and_gives_its_result_or_exception)
{
    torqa::thread_pool pool(2);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_STREQ(pool.name(), "torqa pool");
    EXPECT_FALSE(pool.contains_this_thread());
    torqa::future<int> sum = pool.submit([](int a, int b) { return a + b; }, 2, 3);
    torqa::future<int> owned = pool.submit([](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(8));
    torqa::future<bool> inside = pool.submit([&pool] { return pool.contains_this_thread(); });
    torqa::future<void> thrown = pool.submit(torqa::task_priority::high, [] { throw std::runtime_error("task"); });
    EXPECT_EQ(sum.get(), 5);
    EXPECT_EQ(owned.get(), 8);
    EXPECT_TRUE(inside.get());
    EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(thread_pool, tells_the_handler_of_what_escapes_a_posted_task_and_keeps_the_first)
{
    recording_task_handler handler;
    torqa::thread_pool pool(one_worker("escapes"));
    pool.post([] { throw 1; });
    pool.post([] { throw 2; });
    // The worker lives on.
    EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
    const std::vector<lost_call> calls = handler.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].origin, "escapes");
    EXPECT_THROW(std::rethrow_exception(calls[1].lost), int);
    try {
        std::rethrow_exception(pool.exception());
    } catch (int first) {
        EXPECT_EQ(first, 1);
    }

    // A submitted task's exception that nobody takes: told with the name.
    pool.submit([] { throw 4; }).wait();
    ASSERT_EQ(handler.calls().size(), 3u);
    EXPECT_EQ(handler.calls()[2].origin, "escapes");
}

TEST(thread_pool, runs_higher_levels_first_and_each_level_in_order)
{
    torqa::thread_pool pool(1);
    event gate;
    event entered;
    block_until(pool, gate, entered);
    std::vector<int> order;
    const struct {
        torqa::task_priority level;
        int id;
    } queued[] = {{torqa::task_priority::low, 1}, {torqa::task_priority::normal, 2}, {torqa::task_priority::high, 3},
                  {torqa::task_priority::low, 4}, {torqa::task_priority::high, 5},   {torqa::task_priority::normal, 6}};
    for (const auto& q : queued) {
        pool.post(q.level, [&order, id = q.id] { order.push_back(id); });
    }
    EXPECT_EQ(pool.queued(), 6u);
    gate.set();
    ASSERT_TRUE(pool.wait_idle_for(patience));
    EXPECT_EQ(order, (std::vector<int>{3, 5, 2, 6, 1, 4}));
}

TEST(thread_pool, waits_for_idle_with_deadlines_and_refuses_a_worker_s_wait_for_itself)
{
    torqa::thread_pool pool(1);
    event gate;
    event entered;
    block_until(pool, gate, entered);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.wait_idle_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    gate.set();
    EXPECT_TRUE(pool.wait_idle_until(torqa::xtime_after(patience)));
    torqa::future<bool> refused = pool.submit([&pool] {
        try {
            pool.wait_idle();
        } catch (const torqa::lock_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(refused.get());
    pool.wait_idle();
}

// Rounds in which every worker has gone to sleep, then more tasks come than
// workers spin: each round needs its wakes, so a wake decision that counts a
// worker as coming when it is not leaves tasks queued for good.
TEST(thread_pool, wakes_sleeping_workers_for_new_tasks_round_after_round)
{
    torqa::thread_pool pool(2);
    for (int round = 0; round < 20; ++round) {
        Sleep(5); // past any worker's spin
        std::vector<torqa::future<int>> results;
        for (int i = 0; i < 4; ++i) {
            results.push_back(pool.submit([i] { return i; }));
        }
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(results[i].wait_for(patience), torqa::future_status::ready) << "round " << round;
            EXPECT_EQ(results[i].get(), i);
        }
    }
}

TEST(nested_waits, a_task_waiting_for_work_it_queued_in_its_own_pool_runs_it)
{
    torqa::thread_pool single(1);
    torqa::future<int> outer = single.submit([&single] {
        torqa::future<int> inner = single.submit([] { return 20; });
        return inner.get() + 1;
    });
    ASSERT_EQ(outer.wait_for(patience), torqa::future_status::ready);
    EXPECT_EQ(outer.get(), 21);

    // Divide and conquer six levels deep on two threads: 64 leaves.
    torqa::thread_pool two(2);
    std::function<int(int)> count = [&](int depth) -> int {
        if (depth == 0) {
            return 1;
        }
        torqa::future<int> left = two.submit(count, depth - 1);
        torqa::future<int> right = two.submit(count, depth - 1);
        const int r = right.get();
        return left.get() + r;
    };
    torqa::future<int> leaves = two.submit(count, 6);
    ASSERT_EQ(leaves.wait_for(patience), torqa::future_status::ready);
    EXPECT_EQ(leaves.get(), 64);
}

TEST(thread_pool_shutdown, the_destructor_runs_every_queued_task_and_those_queued_while_it_drains)
{
    std::atomic<int> ran{0};
    event gate;
    event entered;
    torqa::future<int> last;
    {
        torqa::thread_pool pool(1);
        block_until(pool, gate, entered);
        for (int i = 0; i < 5; ++i) {
            pool.post([&pool, &ran] {
                ++ran;
                pool.post([&ran] { ran += 10; });
            });
        }
        last = pool.submit([] { return 7; });
        torqa::thread opener([&gate] {
            Sleep(20);
            gate.set();
        });
        opener.detach();
    }
    EXPECT_EQ(ran.load(), 55);
    EXPECT_TRUE(last.is_ready());
    EXPECT_EQ(last.get(), 7);
}

TEST(thread_pool_cancel, drops_queued_tasks_whose_futures_hold_task_cancelled)
{
    recording_task_handler handler;
    torqa::thread_pool pool(1);
    event gate;
    event entered;
    block_until(pool, gate, entered);
    bool ran = false;
    torqa::future<int> dropped = pool.submit([] { return 1; });
    torqa::future<int> chained = pool.submit([] { return 2; }).then([](torqa::future<int> f) { return f.get(); });
    pool.post([&ran] { ran = true; });
    EXPECT_EQ(pool.cancel_pending(), 3u);
    EXPECT_EQ(pool.queued(), 0u);
    gate.set();
    pool.wait_idle();
    EXPECT_FALSE(ran);
    try {
        dropped.get();
        ADD_FAILURE() << "get() returned";
    } catch (const std::logic_error&) {
        ADD_FAILURE() << "a cancellation is no logic_error";
    } catch (const torqa::task_cancelled& e) {
        EXPECT_STREQ(e.what(), "task cancelled");
    }
    EXPECT_THROW(chained.get(), torqa::task_cancelled);
    EXPECT_TRUE(handler.calls().empty()) << "a cancellation is not lost";
}

TEST(thread_pool_stop, stops_running_tokens_cancels_the_queue_and_every_later_task)
{
    torqa::thread_pool pool(1);
    event entered;
    torqa::future<bool> running = pool.submit([&entered](torqa::stop_token token) {
        entered.set();
        while (!token.stop_requested()) {
            Sleep(1);
        }
        return true;
    });
    ASSERT_TRUE(entered.wait());
    torqa::future<int> queued = pool.submit([] { return 1; });
    pool.request_stop();
    EXPECT_TRUE(pool.get_stop_token().stop_requested());
    EXPECT_TRUE(running.get());
    EXPECT_THROW(queued.get(), torqa::task_cancelled);
    torqa::future<int> later = pool.submit([] { return 2; });
    EXPECT_TRUE(later.is_ready());
    EXPECT_THROW(later.get(), torqa::task_cancelled);
    EXPECT_FALSE(pool.post_after(1ms, [] {}).active());
}

TEST(thread_pool, runs_its_hooks_on_every_worker_and_names_them)
{
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    {
        torqa::pool_options options;
        options.threads = 3;
        options.name = "hooked";
        options.on_start = [&started] { ++started; };
        options.on_exit = [&ended] { ++ended; };
        torqa::thread_pool pool(options);
        EXPECT_EQ(pool.submit([] { return 0; }).get(), 0);
    }
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(ended.load(), 3);
}

TEST(thread_pool, runs_a_continuation_given_to_it_on_a_worker)
{
    torqa::thread_pool pool(1);
    torqa::promise<int> p;
    torqa::future<bool> on_worker = p.get_future().then(
        pool, [&pool](torqa::future<int> f) { return f.get() == 3 && pool.contains_this_thread(); });
    p.set_value(3);
    EXPECT_TRUE(on_worker.get());
}

TEST(async, runs_on_the_default_pool_and_its_future_never_blocks_in_its_destructor)
{
    EXPECT_STREQ(torqa::default_pool().name(), "torqa default pool");
    EXPECT_GE(torqa::default_pool().size(), 1u);
    EXPECT_TRUE(torqa::async([] { return torqa::default_pool().contains_this_thread(); }).get());
    auto gate = std::make_shared<event>();
    const auto start = std::chrono::steady_clock::now();
    {
        torqa::future<void> dropped = torqa::async([gate] { EXPECT_TRUE(gate->wait()); });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(patience_ms / 2));
    gate->set();
}

TEST(timers, run_on_a_worker_never_before_they_are_due)
{
    torqa::thread_pool pool(1);
    const auto start = std::chrono::steady_clock::now();
    torqa::promise<std::chrono::steady_clock::time_point> after;
    torqa::future<std::chrono::steady_clock::time_point> after_ran = after.get_future();
    torqa::timer t = pool.post_after(30ms, [&] {
        EXPECT_TRUE(pool.contains_this_thread());
        after.set_value(std::chrono::steady_clock::now());
    });
    const torqa::xtime due = torqa::xtime_after(40ms);
    torqa::promise<torqa::xtime> at;
    torqa::future<torqa::xtime> at_ran = at.get_future();
    const torqa::timer u = pool.post_at(due, [&] { at.set_value(torqa::xtime_now()); });
    EXPECT_TRUE(t.active());
    EXPECT_GE(after_ran.get() - start, 30ms);
    EXPECT_GE(torqa::xtime_compare(at_ran.get(), due), 0);
    pool.wait_idle();
    EXPECT_FALSE(t.active());
    EXPECT_FALSE(t.cancel()) << "it has run";
}

TEST(timers, keep_a_fixed_rate_and_skip_the_ticks_they_miss)
{
    torqa::thread_pool pool(1);
    std::vector<std::chrono::steady_clock::duration> ticks;
    const auto start = std::chrono::steady_clock::now();
    const auto period = 20ms;
    torqa::timer t = pool.post_every(period, [&] {
        ticks.push_back(std::chrono::steady_clock::now() - start);
        if (ticks.size() == 1) {
            Sleep(70); // ticks 2 and 3 come due meanwhile
        }
    });
    while (t.active() && ticks.size() < 4) {
        Sleep(5);
        if (std::chrono::steady_clock::now() - start > patience) {
            break;
        }
    }
    EXPECT_TRUE(t.cancel() || !t.active());
    EXPECT_FALSE(t.active());
    ASSERT_GE(ticks.size(), 4u);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i], period * (i == 0 ? 1 : 0)) << i;
    }
    // After the long first run, the next tick is the first due after it
    // (tick 5 at 100 ms at the earliest), not the missed ones in a burst.
    EXPECT_GE(ticks[1], period * 4);
    EXPECT_GE(ticks[2] - ticks[1], period / 2) << "no burst";
}

TEST(timers, cancel_stops_a_run_not_started_and_waits_for_one_in_progress)
{
    torqa::thread_pool pool(1);
    std::atomic<int> runs{0};
    torqa::timer pending = pool.post_after(10s, [&runs] { ++runs; });
    EXPECT_TRUE(pending.cancel());
    EXPECT_FALSE(pending.active());
    EXPECT_FALSE(pending.cancel());

    event entered;
    std::atomic<bool> finished{false};
    torqa::timer running = pool.post_after(1ms, [&] {
        entered.set();
        Sleep(40);
        finished = true;
    });
    ASSERT_TRUE(entered.wait());
    EXPECT_FALSE(running.cancel());
    EXPECT_TRUE(finished.load()) << "cancel() returned while its run went on";

    // From inside its own callback: returns at once, and no run follows.
    torqa::timer self;
    torqa::promise<bool> inside;
    torqa::future<bool> inside_result = inside.get_future();
    event made;
    self = pool.post_every(5ms, [&] {
        EXPECT_TRUE(made.wait());
        ++runs;
        inside.set_value(self.cancel());
    });
    made.set();
    EXPECT_FALSE(inside_result.get());
    Sleep(30);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(self.active());
}

TEST(timers, a_periodic_callback_that_throws_is_told_once_and_stops)
{
    recording_task_handler handler;
    torqa::thread_pool pool(one_worker("ticking"));
    std::atomic<int> runs{0};
    torqa::timer t = pool.post_every(2ms, [&runs] {
        ++runs;
        throw std::runtime_error("tick");
    });
    for (int i = 0; i < 1000 && t.active(); ++i) {
        Sleep(2);
    }
    EXPECT_FALSE(t.active());
    Sleep(20);
    EXPECT_EQ(runs.load(), 1);
    const std::vector<lost_call> calls = handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].origin, "ticking");
}

} // namespace

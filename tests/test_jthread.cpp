// jthread: a stop request and a join when the object goes or is assigned
// over, and the thread's own token for a callable that takes one.
#include <torqa/jthread.hpp>
#include <torqa/stop_token.hpp>

#include <gtest/gtest.h>

#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using torqa_test::event;
using torqa_test::started_threads;

// Runs until its token asks it to stop, then records that it saw the request.
struct stopping_work {
    // A pointer, so that the callable can be copied into the thread and still report to the test.
    // The flag must outlive the thread.
    std::atomic<bool>* saw_stop;
    void operator()(const torqa::stop_token& token) const
    {
        while (!token.stop_requested()) {
            // The sleep takes the token so that a request can cut it short; the loop tests the
            // token again in case the sleep ended without one.
            torqa::this_thread::sleep_for(60s, token);
        }
        *saw_stop = true;
    }
};

TEST(jthread, destruction_requests_a_stop_and_joins_the_thread)
{
    started_threads threads;
    std::atomic<bool> saw_stop{false};
    // Starts without a stop state and takes the worker's later. It outlives the worker, so the
    // request can still be seen once the jthread is gone.
    torqa::stop_source seen(torqa::nostopstate);
    {
        const torqa::jthread worker(stopping_work{&saw_stop});
        seen = worker.get_stop_source();
        EXPECT_TRUE(worker.joinable());
        EXPECT_FALSE(seen.stop_requested());
    }
    EXPECT_TRUE(seen.stop_requested());
    // Read without waiting: it is certain to be set only if the destructor joined the thread as
    // well as asking it to stop.
    EXPECT_TRUE(saw_stop.load());
    ASSERT_EQ(threads.count(), 1u);
    EXPECT_TRUE(threads.ended(0, 0));
}

TEST(jthread, move_assignment_over_a_running_thread_stops_and_joins_it_first)
{
    started_threads threads;
    std::atomic<bool> first_saw{false};
    std::atomic<bool> second_saw{false};
    torqa::jthread target(stopping_work{&first_saw});
    // Taken before the assignment, which gives target another stop state; the old one could not be
    // reached through target afterwards.
    const torqa::stop_token first_token = target.get_stop_token();
    torqa::jthread other(stopping_work{&second_saw});
    const torqa::stop_token second_token = other.get_stop_token();
    const torqa::jthread::id second_id = other.get_id();
    target = std::move(other);
    EXPECT_TRUE(first_token.stop_requested());
    // The old thread must have finished by the time the assignment returns, so there is no wait
    // before these checks.
    EXPECT_TRUE(first_saw.load());
    EXPECT_TRUE(threads.ended(0, 0));
    EXPECT_FALSE(second_token.stop_requested());
    EXPECT_EQ(target.get_id(), second_id);
    EXPECT_TRUE(target.get_stop_token() == second_token);
    EXPECT_FALSE(other.joinable());
    EXPECT_FALSE(other.get_stop_source().stop_possible());
    // True because this is the first request on the state that came from other.
    EXPECT_TRUE(target.request_stop());
    target.join();
    EXPECT_TRUE(second_saw.load());
}

TEST(jthread, a_callable_without_a_token_and_one_with_arguments_after_it)
{
    int plain = 0;
    // The callable takes no token, so it is called with the 4 alone. The join makes it safe to
    // read the plain int.
    torqa::jthread without([&plain](int value) { plain = value; }, 4);
    without.join();
    EXPECT_EQ(plain, 4);

    std::string seen;
    bool token_possible = false;
    // The token comes first and the given arguments follow. A unique_ptr cannot be copied, so this
    // compiles only if arguments are moved through to the call.
    torqa::jthread with(
        [&](torqa::stop_token token, std::unique_ptr<int> value, const std::string& text) {
            token_possible = token.stop_possible();
            seen = text + std::to_string(*value);
        },
        std::make_unique<int>(2), std::string("moved "));
    with.join();
    EXPECT_TRUE(token_possible);
    EXPECT_EQ(seen, "moved 2");
}

TEST(jthread, a_default_one_has_no_thread_and_no_stop_state)
{
    torqa::jthread none;
    EXPECT_FALSE(none.joinable());
    EXPECT_EQ(none.get_id(), torqa::jthread::id());
    EXPECT_FALSE(none.get_stop_token().stop_possible());
    EXPECT_FALSE(none.request_stop());
    EXPECT_TRUE(none.try_join_for(0ms));
}

TEST(jthread, swap_exchanges_threads_and_sources)
{
    // Declared before the threads, since one of them waits on it by reference and must be joined
    // before it goes.
    event go;
    torqa::jthread a([&] { go.wait(); });
    torqa::jthread b;
    const torqa::jthread::id id = a.get_id();
    const torqa::stop_source source = a.get_stop_source();
    swap(a, b);
    // EXPECT and not ASSERT up to the set: leaving early would make a destructor join a thread
    // still waiting for the event.
    EXPECT_FALSE(a.joinable());
    EXPECT_EQ(b.get_id(), id);
    EXPECT_TRUE(b.get_stop_source() == source);
    go.set();
    // A bounded join, so that a thread that does not end fails the test instead of hanging it.
    EXPECT_TRUE(b.try_join_for(std::chrono::milliseconds(torqa_test::patience_ms)));
}

} // namespace

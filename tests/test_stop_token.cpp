// Stop sources, tokens and callbacks, and the waits that a stop request
// ends: condition waits with a token and this_thread's sleeps with one.
#include <torqa/condition.hpp>
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using torqa_test::event;
using torqa_test::patience_ms;

// Bounds the joins below, so that a wait which is never woken fails its test instead of hanging
// it.
constexpr auto patience = std::chrono::milliseconds(patience_ms);
// Far more than a stop request takes to end a wait even on a loaded
// machine, and far less than the waits' own durations.
constexpr auto prompt = 10s;
constexpr auto long_wait = 60s;

TEST(stop_state, is_shared_by_sources_and_tokens_and_requested_once)
{
    // A default token has no stop state, and neither has a source made with `nostopstate`.
    // Equality compares states, so the tokens of both are equal.
    const torqa::stop_token none;
    EXPECT_FALSE(none.stop_possible());
    EXPECT_FALSE(none.stop_requested());
    const torqa::stop_source no_state(torqa::nostopstate);
    EXPECT_FALSE(no_state.stop_possible());
    EXPECT_TRUE(no_state.get_token() == none);

    // The optional lets the test destroy this source midway while `token` and `copy` live on.
    std::optional<torqa::stop_source> source(std::in_place);
    const torqa::stop_token token = source->get_token();
    EXPECT_TRUE(source->stop_possible());
    EXPECT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    torqa::stop_source copy = *source;
    EXPECT_TRUE(copy == *source);
    EXPECT_TRUE(copy.get_token() == token);
    EXPECT_TRUE(token != none);
    // A default source makes a state of its own, so it differs from `*source`, whereas a copy
    // shares the state it was copied from.
    EXPECT_TRUE(torqa::stop_source() != *source);

    // While a source is left, a stop stays possible.
    source.reset();
    EXPECT_TRUE(token.stop_possible());
    // Only the request that changes the state returns true; the second finds it already stopped.
    EXPECT_TRUE(copy.request_stop());
    EXPECT_FALSE(copy.request_stop());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(copy.stop_requested());
    // This drops the last source of the state. The token still reports a possible stop because the
    // request has already been made; without one it would turn false, as the next test shows.
    copy = torqa::stop_source(torqa::nostopstate);
    EXPECT_TRUE(token.stop_possible());
    EXPECT_TRUE(token.stop_requested());
}

TEST(stop_state, a_stop_is_impossible_once_every_source_has_gone_without_a_request)
{
    torqa::stop_token token;
    {
        torqa::stop_source source;
        token = source.get_token();
        // Copying gives `moved` the same state, and moving it on leaves `moved` with none.
        // `source` and `taken` still hold the state until the block ends, when both go without a
        // request.
        torqa::stop_source moved = source;
        const torqa::stop_source taken(std::move(moved));
        EXPECT_FALSE(moved.stop_possible());
        EXPECT_TRUE(token.stop_possible());
    }
    EXPECT_FALSE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    torqa::stop_token other;
    // After the swap `other` holds the state that can no longer be stopped and `token` holds none,
    // which is why `token` equals a default one.
    other.swap(token);
    EXPECT_TRUE(token == torqa::stop_token());
    EXPECT_FALSE(other.stop_possible());
}

TEST(stop_callback, callbacks_run_once_in_registration_order_on_the_requesting_thread)
{
    torqa::stop_source source;
    std::vector<int> order;
    std::vector<DWORD> ran_on;
    // `which` is captured by value because the returned lambda outlives this call's parameter; the
    // vectors are captured by reference and outlive the callbacks.
    const auto note = [&](int which) {
        return [&, which] {
            order.push_back(which);
            ran_on.push_back(GetCurrentThreadId());
        };
    };
    const torqa::stop_callback first(source.get_token(), note(1));
    // std::function gives the callback a type that can be named in the optional, which is needed
    // to destroy it before the request.
    std::optional<torqa::stop_callback<std::function<void()>>> gone(std::in_place, source.get_token(), note(2));
    const torqa::stop_callback third(source.get_token(), note(3));
    gone.reset();
    // There is no state to register with, so this one never runs. With 2 withdrawn as well, the
    // expected order is {1, 3}.
    const torqa::stop_callback without_state(torqa::stop_token(), note(4));
    DWORD requester = 0;
    bool requested = false;
    torqa::thread stopper([&] {
        requester = GetCurrentThreadId();
        requested = source.request_stop();
    });
    // `requester`, `requested` and both vectors are plain variables written by the stopper, so
    // they may be read only after this join.
    ASSERT_TRUE(stopper.try_join_for(patience));
    EXPECT_TRUE(requested);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(ran_on, (std::vector<DWORD>{requester, requester}));
    EXPECT_FALSE(source.request_stop());
    EXPECT_EQ(order.size(), 2u);
}

TEST(stop_callback, one_made_from_a_moved_token_takes_its_state_over)
{
    torqa::stop_source source;
    torqa::stop_token token = source.get_token();
    int first = 0;
    int second = 0;
    // The registration takes the state out of `token`, which then equals a default token.
    const torqa::stop_callback taken(std::move(token), [&] { ++first; });
    EXPECT_FALSE(token.stop_possible());
    EXPECT_EQ(token, torqa::stop_token());
    // `token` is empty by now, so this callback is tied to nothing and `second` stays 0 through
    // the request.
    const torqa::stop_callback after(token, [&] { ++second; });
    EXPECT_TRUE(source.request_stop());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    torqa::stop_token stopped = source.get_token();
    // The stop has already been requested, so the callback runs inside this constructor and takes
    // `first` from 1 to 2. `stopped` is left without a state and so reports no request, although
    // its source was stopped.
    const torqa::stop_callback late(std::move(stopped), [&] { ++first; });
    EXPECT_EQ(first, 2);
    EXPECT_FALSE(stopped.stop_requested());
}

TEST(stop_callback, one_registered_after_the_request_runs_at_once_on_the_registering_thread)
{
    torqa::stop_source source;
    source.request_stop();
    DWORD ran_on = 0;
    int runs = 0;
    {
        const torqa::stop_callback late(source.get_token(), [&] {
            ran_on = GetCurrentThreadId();
            ++runs;
        });
        // The count is already 1 when the constructor returns. The check after the block shows
        // that destruction doesn't run the callback again.
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ran_on, GetCurrentThreadId());
    }
    EXPECT_EQ(runs, 1);
}

TEST(stop_callback, registrations_racing_with_requests_from_8_threads_each_run_exactly_once)
{
    constexpr int threads = 8;
    // Each round can interleave the threads differently, so several rounds give the race more
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        torqa::stop_source source;
        std::atomic<int> runs[threads] = {};
        std::atomic<int> granted{0};
        std::atomic<int> ready{0};
        std::atomic<int> requested{0};
        std::vector<torqa::thread> racers;
        for (int i = 0; i < threads; ++i) {
            racers.emplace_back([&, i] {
                // The threads spin until all eight have arrived, so that their registrations and
                // requests overlap as far as possible.
                ++ready;
                while (ready.load() < threads) {
                    torqa::thread::yield();
                }
                // A callback registered before the winning request is run by that request, and one
                // registered after it runs in its own constructor. Either way `runs[i]` must end
                // at exactly 1.
                const torqa::stop_callback counted(source.get_token(), [&runs, i] { ++runs[i]; });
                if (source.request_stop()) {
                    ++granted;
                }
                // A request that returns false may still be running the
                // callbacks on another thread: one destroyed before its turn
                // is rightly never run.
                ++requested;
                // The winner adds to `requested` only after its request has returned, and so after
                // the callbacks it ran; until then this loop keeps each thread's `counted` alive.
                while (requested.load() < threads) {
                    torqa::thread::yield();
                }
            });
        }
        for (torqa::thread& t : racers) {
            ASSERT_TRUE(t.try_join_for(patience));
        }
        EXPECT_EQ(granted.load(), 1);
        for (int i = 0; i < threads; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << i;
        }
    }
}

// The callback of the test below keeps nothing in its stop_callback, so
// that it still runs soundly if that is destroyed under it.
struct slow_callback {
    // The test sets these pointers to its local events before it registers `run`, and resets
    // `returned`, so nothing is carried over from an earlier run.
    static event* entered;
    static event* release;
    static std::atomic<bool> returned;
    static void run()
    {
        // Setting `entered` tells the test that the callback is under way, and `release` then
        // holds it there. `returned` is stored last, so reading true means the other steps are
        // done.
        entered->set();
        release->wait();
        returned = true;
    }
};
event* slow_callback::entered = nullptr;
event* slow_callback::release = nullptr;
std::atomic<bool> slow_callback::returned{false};

TEST(stop_callback, destroying_it_while_it_runs_on_another_thread_waits_for_it_to_return)
{
    torqa::stop_source source;
    event entered;
    event release;
    slow_callback::entered = &entered;
    slow_callback::release = &release;
    slow_callback::returned = false;
    std::optional<torqa::stop_callback<void (*)()>> callback(std::in_place, source.get_token(), &slow_callback::run);
    torqa::thread stopper([&] { source.request_stop(); });
    // The callback must be running before the reset below; otherwise the reset would simply
    // withdraw it, and `returned` would stay false.
    ASSERT_TRUE(entered.wait());
    // The main thread is about to block in `reset()`, so another thread has to release the
    // callback. The 100 ms leave room for a reset that doesn't wait to return early and be caught
    // with `returned` still false.
    torqa::thread releaser([&] {
        torqa::thread::sleep_for(100ms);
        release.set();
    });
    callback.reset();
    EXPECT_TRUE(slow_callback::returned.load());
    EXPECT_TRUE(stopper.try_join_for(patience));
    EXPECT_TRUE(releaser.try_join_for(patience));
}

TEST(stop_callback, destroying_it_inside_its_own_callback_does_not_wait)
{
    torqa::stop_source source;
    // It is declared empty first so that the callback can refer to it and destroy it from inside.
    std::optional<torqa::stop_callback<std::function<void()>>> own;
    bool after_it = false;
    // The reset runs on the thread that is running the callback, so waiting for the callback to
    // return would be waiting for itself, and the join below would time out.
    own.emplace(source.get_token(), [&] { own.reset(); });
    // Registered after `own`, this shows that the request goes on to later callbacks after one has
    // destroyed itself.
    const torqa::stop_callback next(source.get_token(), [&] { after_it = true; });
    torqa::thread stopper([&] { source.request_stop(); });
    ASSERT_TRUE(stopper.try_join_for(patience)) << "the request did not return";
    EXPECT_FALSE(own.has_value());
    EXPECT_TRUE(after_it);
}

// A waiter on a condition with a token, whose predicate never holds unless
// the test sets `ready`.
struct stop_waiter {
    // Guards `ready`, and in one test the counters beside it; the predicates read them without
    // locking, relying on the wait to call them with `m` held.
    torqa::mutex m;
    torqa::condition cond;
    bool ready = false;
};

using predicate = std::function<bool()>;

// Each wait with a token, through a holder of `w.m`, on `satisfied()` or,
// by default, on `w.ready`.
struct token_wait {
    const char* what;
    // Returns what the condition wait returned, which is the predicate's value at the end: false
    // after a stop or a timeout unless the predicate holds.
    std::function<bool(stop_waiter& w, const torqa::stop_token& token, const predicate& satisfied)> wait_on;

    bool wait(stop_waiter& w, const torqa::stop_token& token) const
    {
        return wait_on(w, token, [&w] { return w.ready; });
    }
};

std::vector<token_wait> token_waits()
{
    // The tests loop over this table, so a new form of wait added here is covered by each of them.
    // The untimed form can end only by its predicate or a stop; the others also give up after 60
    // s.
    return {
        {"wait",
         [](stop_waiter& w, const torqa::stop_token& token, const predicate& satisfied) {
             torqa::lock_holder<torqa::mutex> h(w.m);
             return w.cond.wait(h, token, satisfied);
         }},
        {"wait_for",
         [](stop_waiter& w, const torqa::stop_token& token, const predicate& satisfied) {
             torqa::lock_holder<torqa::mutex> h(w.m);
             return w.cond.wait_for(h, token, long_wait, satisfied);
         }},
        {"wait_until on steady_clock",
         [](stop_waiter& w, const torqa::stop_token& token, const predicate& satisfied) {
             torqa::lock_holder<torqa::mutex> h(w.m);
             // The deadline is computed when the row is called, not when the table is built, so
             // time spent on earlier rows doesn't shorten it.
             return w.cond.wait_until(h, token, steady_clock::now() + long_wait, satisfied);
         }},
        {"wait_until on system_clock",
         [](stop_waiter& w, const torqa::stop_token& token, const predicate& satisfied) {
             torqa::lock_holder<torqa::mutex> h(w.m);
             return w.cond.wait_until(h, token, std::chrono::system_clock::now() + long_wait, satisfied);
         }},
    };
}

TEST(stop_wait, a_request_from_another_thread_ends_a_condition_wait_with_the_predicates_value)
{
    for (const token_wait& form : token_waits()) {
        SCOPED_TRACE(form.what);
        stop_waiter w;
        torqa::stop_source source;
        // Starts as true so that the false expected below must have come from the wait.
        std::atomic<bool> result{true};
        std::atomic<bool> done{false};
        const auto start = steady_clock::now();
        torqa::thread waiter([&] {
            result = form.wait(w, source.get_token());
            done = true;
        });
        // Gives the waiter time to block, so that the request has to wake it and isn't merely
        // noticed on entry.
        torqa::thread::sleep_for(50ms);
        source.request_stop();
        ASSERT_TRUE(waiter.try_join_for(patience));
        EXPECT_LT(steady_clock::now() - start, prompt);
        EXPECT_FALSE(result.load());
    }
}

// Plain waiters, blocked first, share the condition with a token wait: the
// request must wake every waiter, since one woken alone would be a plain
// waiter, and the token wait would stay blocked.
TEST(stop_wait, a_request_ends_a_token_wait_among_plain_waiters_of_the_condition)
{
    for (const token_wait& form : token_waits()) {
        SCOPED_TRACE(form.what);
        stop_waiter w;
        torqa::stop_source source;
        int in_wait = 0;   // under w.m
        bool done = false; // under w.m
        // Each waiter counts itself under the mutex, which only its wait
        // lets go.
        const auto all_in = [&w, &in_wait](int count) {
            // Polls about once a millisecond for at most `patience_ms` tries. The lock is dropped
            // before each sleep, or the waiters could not get in to count themselves.
            for (DWORD i = 0; i < patience_ms; ++i) {
                {
                    torqa::lock_holder<torqa::mutex> h(w.m);
                    if (in_wait == count) {
                        return true;
                    }
                }
                Sleep(1);
            }
            return false;
        };
        std::vector<std::unique_ptr<torqa::thread>> plain;
        for (int i = 0; i < 3; ++i) {
            plain.push_back(std::make_unique<torqa::thread>([&] {
                torqa::lock_holder<torqa::mutex> h(w.m);
                ++in_wait;
                // The request wakes these waiters too. They find `done` still false and wait
                // again, and since the count is raised outside the loop it stays at 3.
                while (!done) {
                    w.cond.wait(h);
                }
            }));
        }
        ASSERT_TRUE(all_in(3));
        // Time to block in the kernel, ahead of the token wait.
        Sleep(100);
        std::atomic<bool> result{true};
        torqa::thread token_waiter([&] {
            bool counted = false;
            result = form.wait_on(w, source.get_token(), [&] {
                // The wait may call its predicate many times, so only the first call counts,
                // taking `in_wait` from 3 to 4.
                if (!counted) {
                    counted = true;
                    ++in_wait;
                }
                return w.ready;
            });
        });
        // The fourth count is made with the mutex held, so seeing it from here means the token
        // wait has since let the mutex go in order to block.
        ASSERT_TRUE(all_in(4));
        source.request_stop();
        // This doesn't abort the test on failure, because the waiters must still be woken and
        // joined before `w` and the locals they refer to go away.
        EXPECT_TRUE(token_waiter.try_join_for(prompt)) << "the token wait was not woken";
        {
            torqa::lock_holder<torqa::mutex> h(w.m);
            // Set under the mutex so that no plain waiter can read the old value and then block
            // after the notification has gone by.
            done = true;
        }
        w.cond.notify_all();
        token_waiter.join();
        EXPECT_FALSE(result.load());
        for (auto& t : plain) {
            EXPECT_TRUE(t->try_join_for(patience));
        }
    }
}

TEST(stop_wait, a_predicate_that_holds_or_a_stop_requested_before_returns_at_once)
{
    for (const token_wait& form : token_waits()) {
        SCOPED_TRACE(form.what);
        stop_waiter w;
        torqa::stop_source source;
        // No other thread exists yet and the waits run on this one, so `ready` can be written
        // without the lock.
        w.ready = true;
        EXPECT_TRUE(form.wait(w, source.get_token()));
        source.request_stop();
        // A true predicate wins over the stop: the wait reports true although the token is already
        // stopped.
        EXPECT_TRUE(form.wait(w, source.get_token()));
        w.ready = false;
        const auto start = steady_clock::now();
        // With the predicate false and the stop already made, the untimed form would hang here if
        // it ignored the token, and the timed ones would overrun the 10 s limit.
        EXPECT_FALSE(form.wait(w, source.get_token()));
        EXPECT_LT(steady_clock::now() - start, prompt);
    }
}

TEST(stop_wait, a_notification_that_makes_the_predicate_true_still_ends_it)
{
    for (const token_wait& form : token_waits()) {
        SCOPED_TRACE(form.what);
        stop_waiter w;
        torqa::stop_source source;
        std::atomic<bool> result{false};
        torqa::thread waiter([&] { result = form.wait(w, source.get_token()); });
        torqa::thread::sleep_for(20ms);
        {
            torqa::lock_holder<torqa::mutex> h(w.m);
            // The lock makes either order work: a waiter already blocked is woken by the
            // notification, and one that comes later finds `ready` true at its first check.
            w.ready = true;
        }
        w.cond.notify_all();
        ASSERT_TRUE(waiter.try_join_for(patience));
        EXPECT_TRUE(result.load());
        // Rules out a stop as the cause, so the notification alone ended the wait.
        EXPECT_FALSE(source.stop_requested());
    }
}

TEST(stop_wait, a_timed_wait_without_a_request_ends_at_its_deadline_never_before)
{
    stop_waiter w;
    torqa::stop_source source;
    // One holder serves both waits, so the first must return with the mutex held again for the
    // second to be valid.
    torqa::lock_holder<torqa::mutex> h(w.m);
    auto start = steady_clock::now();
    EXPECT_FALSE(w.cond.wait_for(h, source.get_token(), 60ms, [&] { return w.ready; }));
    EXPECT_GE(steady_clock::now() - start, 60ms);
    start = steady_clock::now();
    const auto deadline = start + 60ms;
    // The first wait had a token that could be stopped but wasn't; this one has no state at all.
    // Both must last the full 60 ms.
    EXPECT_FALSE(w.cond.wait_until(h, torqa::stop_token(), deadline, [&] { return w.ready; }));
    EXPECT_GE(steady_clock::now(), deadline);
}

// The predicate runs after the wait's check of the flag and before its
// block: a request made there is the one a wait that checks the flag and
// then blocks would miss.
TEST(stop_wait, a_request_made_between_the_check_and_the_block_ends_the_wait)
{
    for (const token_wait& form : token_waits()) {
        SCOPED_TRACE(form.what);
        stop_waiter w;
        torqa::stop_source source;
        std::atomic<bool> result{true};
        torqa::thread waiter([&] {
            int asked = 0;
            result = form.wait_on(w, source.get_token(), [&] {
                // Only the first call makes the request, and it does so on the waiting thread
                // itself, in the middle of its own wait. Later calls just answer false, so nothing
                // but the stop can end the untimed form.
                if (asked++ == 0) {
                    source.request_stop();
                }
                return false;
            });
        });
        ASSERT_TRUE(waiter.try_join_for(patience)) << "the wait missed the request";
        EXPECT_FALSE(result.load());
    }
}

// A stop requested while the waiter is anywhere between its check of the
// flag and its block: the request must find it, or it waits for ever.
TEST(stop_wait, no_request_racing_with_the_start_of_a_wait_or_a_sleep_is_missed)
{
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        stop_waiter w;
        torqa::stop_source source;
        std::atomic<bool> started{false};
        torqa::thread waiter([&] {
            started = true;
            // Even rounds test the condition wait and odd ones the sleep. A missed request would
            // leave the first blocked for good and the second asleep for 60 s.
            if (round % 2 == 0) {
                torqa::lock_holder<torqa::mutex> h(w.m);
                w.cond.wait(h, source.get_token(), [] { return false; });
            } else {
                torqa::this_thread::sleep_for(long_wait, source.get_token());
            }
        });
        while (!started.load()) {
            torqa::thread::yield();
        }
        // Yielding 0 to 6 times shifts the moment of the request. As 2 and 7 share no factor, 60
        // rounds go through the 14 pairs of wait and delay at least four times each.
        for (int spin = 0; spin < round % 7; ++spin) {
            torqa::thread::yield();
        }
        source.request_stop();
        ASSERT_TRUE(waiter.try_join_for(patience)) << "the wait missed the request";
    }
}

TEST(stop_sleep, a_request_from_another_thread_ends_it_early)
{
    torqa::stop_source source;
    const auto start = steady_clock::now();
    torqa::thread stopper([&] {
        torqa::thread::sleep_for(50ms);
        source.request_stop();
    });
    // False means that the sleep was cut short; a full sleep returns true.
    EXPECT_FALSE(torqa::this_thread::sleep_for(long_wait, source.get_token()));
    EXPECT_LT(steady_clock::now() - start, prompt);
    EXPECT_TRUE(source.stop_requested());
    EXPECT_TRUE(stopper.try_join_for(patience));
    const auto again = steady_clock::now();
    // The source stays stopped, so this sleep meets an old request and must return at once, here
    // with a system_clock deadline.
    EXPECT_FALSE(torqa::this_thread::sleep_until(std::chrono::system_clock::now() + long_wait, source.get_token()));
    EXPECT_LT(steady_clock::now() - again, prompt);
}

TEST(stop_sleep, without_a_request_it_sleeps_to_the_deadline_never_before)
{
    torqa::stop_source source;
    auto start = steady_clock::now();
    // The source is alive but never asked, so the sleep must run its full time and report true, as
    // the one with a stateless token does next.
    EXPECT_TRUE(torqa::this_thread::sleep_for(60ms, source.get_token()));
    EXPECT_GE(steady_clock::now() - start, 60ms);
    start = steady_clock::now();
    EXPECT_TRUE(torqa::this_thread::sleep_for(60ms, torqa::stop_token()));
    EXPECT_GE(steady_clock::now() - start, 60ms);
    const auto deadline = std::chrono::system_clock::now() + 60ms;
    EXPECT_TRUE(torqa::this_thread::sleep_until(deadline, source.get_token()));
    // Checked on system_clock, the clock the deadline was taken from, since steady_clock times
    // can't be compared with it.
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
}

} // namespace

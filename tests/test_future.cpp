// Futures, promises and packaged tasks: misuse, broken promises, timed
// waits, the very exception object rethrown, the handler of lost exceptions
// and continuations, against the real DLL.
#include <torqa/future.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "task_support.hpp"
#include "thread_support.hpp"

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using torqa_test::patience_ms;

using torqa_test::lost_call;
using torqa_test::recording_task_handler;

std::future_errc code_of(const std::function<void()>& misuse)
{
    try {
        misuse();
    } catch (const std::future_error& e) {
        return std::future_errc(e.code().value());
    }
    ADD_FAILURE() << "no future_error";
    return std::future_errc::no_state;
}

TEST(future_misuse, throws_the_standard_codes)
{
    const struct row {
        const char* what;
        std::future_errc code;
        std::function<void()> misuse;
    } table[] = {
        {"get on a default future", std::future_errc::no_state, [] { torqa::future<int>().get(); }},
        {"wait on a default shared future", std::future_errc::no_state, [] { torqa::shared_future<int>().wait(); }},
        {"get on a future already read", std::future_errc::no_state,
         [] {
             torqa::future<int> f = torqa::make_ready_future(1);
             EXPECT_EQ(f.get(), 1);
             EXPECT_FALSE(f.valid());
             f.get();
         }},
        {"set_value on a moved-from promise", std::future_errc::no_state,
         [] {
             torqa::promise<int> p;
             torqa::promise<int> q(std::move(p));
             p.set_value(1);
         }},
        {"a second get_future", std::future_errc::future_already_retrieved,
         [] {
             torqa::promise<void> p;
             torqa::future<void> f = p.get_future();
             p.get_future();
         }},
        {"a second set_value", std::future_errc::promise_already_satisfied,
         [] {
             torqa::promise<int> p;
             p.set_value(1);
             p.set_value(2);
         }},
        {"set_exception after set_value", std::future_errc::promise_already_satisfied,
         [] {
             torqa::promise<int> p;
             p.set_value(1);
             p.set_exception(std::make_exception_ptr(1));
         }},
        {"a second call of a packaged task", std::future_errc::promise_already_satisfied,
         [] {
             torqa::packaged_task<int(int)> t([](int v) { return v; });
             t(1);
             t(2);
         }},
        {"a call of a default packaged task", std::future_errc::no_state,
         [] {
             torqa::packaged_task<void()> t;
             t();
         }},
        {"then on a default future", std::future_errc::no_state,
         [] { torqa::future<int>().then([](torqa::future<int>) {}); }},
    };
    for (const row& r : table) {
        EXPECT_EQ(code_of(r.misuse), r.code) << r.what;
    }
}

TEST(broken_promise, is_stored_by_a_promise_or_task_destroyed_unset_and_releases_a_blocked_get)
{
    torqa::future<int> from_promise;
    torqa::future<int> from_task;
    {
        torqa::promise<int> p;
        torqa::packaged_task<int()> t([] { return 1; });
        from_promise = p.get_future();
        from_task = t.get_future();
    }
    EXPECT_EQ(code_of([&] { from_promise.get(); }), std::future_errc::broken_promise);
    EXPECT_EQ(code_of([&] { from_task.get(); }), std::future_errc::broken_promise);

    // A thread blocked in get() is released by the destruction.
    auto p = std::make_unique<torqa::promise<std::string>>();
    torqa::future<std::string> f = p->get_future();
    torqa_test::event blocked;
    torqa::thread reader([&] {
        blocked.set();
        EXPECT_EQ(code_of([&] { f.get(); }), std::future_errc::broken_promise);
    });
    ASSERT_TRUE(blocked.wait());
    Sleep(20);
    p.reset();
    EXPECT_TRUE(reader.try_join_for(std::chrono::milliseconds(patience_ms)));
}

TEST(future_values, carry_references_void_and_move_only_values)
{
    int target = 1;
    torqa::promise<int&> ref;
    torqa::future<int&> ref_future = ref.get_future();
    ref.set_value(target);
    ref_future.get() = 5;
    EXPECT_EQ(target, 5);

    torqa::promise<std::unique_ptr<int>> owning;
    torqa::future<std::unique_ptr<int>> owning_future = owning.get_future();
    owning.set_value(std::make_unique<int>(7));
    EXPECT_EQ(*owning_future.get(), 7);

    torqa::promise<void> nothing;
    torqa::shared_future<void> shared = nothing.get_future().share();
    const torqa::shared_future<void> copy = shared;
    EXPECT_FALSE(copy.is_ready());
    nothing.set_value();
    EXPECT_TRUE(copy.is_ready());
    copy.get();
    shared.get();

    torqa::shared_future<std::string> text = torqa::make_ready_future(std::string("kept")).share();
    const std::string& first = text.get();
    EXPECT_EQ(&first, &torqa::shared_future<std::string>(text).get()) << "every copy reads the one value";
    EXPECT_EQ(text.get(), "kept");
}

struct user_error {
    int code;
};

TEST(future_exceptions, rethrow_the_very_object_stored)
{
    torqa::packaged_task<int()> task([]() -> int { throw user_error{3}; });
    torqa::future<int> from_task = task.get_future();
    task();
    const std::exception_ptr stored = from_task.exception();
    ASSERT_NE(stored, nullptr);
    const user_error* kept = nullptr;
    try {
        std::rethrow_exception(stored);
    } catch (const user_error& e) {
        kept = &e;
    }
    try {
        from_task.get();
        ADD_FAILURE() << "get() returned";
    } catch (const user_error& e) {
        EXPECT_EQ(&e, kept);
        EXPECT_EQ(e.code, 3);
    }

    const torqa::shared_future<void> shared = torqa::make_exceptional_future<void>(std::make_exception_ptr(42)).share();
    const int* seen[2] = {};
    for (const int*& s : seen) {
        try {
            torqa::shared_future<void>(shared).get();
        } catch (const int& e) {
            s = &e;
            EXPECT_EQ(e, 42);
        }
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]) << "every copy rethrows the same object";
}

TEST(future_waits, never_time_out_before_the_deadline_by_their_own_clock)
{
    torqa::promise<int> p;
    torqa::future<int> f = p.get_future();
    const auto steady_start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.wait_for(30ms), torqa::future_status::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - steady_start, 30ms);

    const auto system_due = std::chrono::system_clock::now() + 30ms;
    EXPECT_EQ(f.wait_until(system_due), torqa::future_status::timeout);
    EXPECT_GE(std::chrono::system_clock::now(), system_due);

    const torqa::xtime utc_due = torqa::xtime_after(30ms);
    EXPECT_EQ(f.wait_until(utc_due), torqa::future_status::timeout);
    EXPECT_GE(torqa::xtime_compare(torqa::xtime_now(), utc_due), 0);

    EXPECT_FALSE(torqa::wait_all_for(20ms, torqa::make_ready_future(1), f));

    p.set_value(1);
    // Ready says so at once, whatever the deadline.
    EXPECT_EQ(f.wait_for(-1s), torqa::future_status::ready);
    EXPECT_EQ(f.wait_until(std::chrono::steady_clock::time_point::min()), torqa::future_status::ready);
    EXPECT_EQ(f.wait_until(torqa::xtime{0, 0}), torqa::future_status::ready);
    EXPECT_TRUE(torqa::wait_all_for(0ms, torqa::make_ready_future(1), f));
}

TEST(future_waits, with_far_deadlines_wait_until_the_value_comes)
{
    const std::function<torqa::future_status(const torqa::future<int>&)> waits[] = {
        [](const torqa::future<int>& f) { return f.wait_for(std::chrono::nanoseconds::max()); },
        [](const torqa::future<int>& f) { return f.wait_until(std::chrono::steady_clock::time_point::max()); },
        [](const torqa::future<int>& f) { return f.wait_until(std::chrono::system_clock::time_point::max()); },
        [](const torqa::future<int>& f) { return f.wait_for(std::chrono::hours(24 * 365 * 1000)); },
    };
    for (const auto& wait : waits) {
        torqa::promise<int> p;
        torqa::future<int> f = p.get_future();
        torqa::thread setter([&p] {
            Sleep(30);
            p.set_value(9);
        });
        EXPECT_EQ(wait(f), torqa::future_status::ready);
        EXPECT_EQ(f.get(), 9);
        setter.join();
    }
}

TEST(future_waits, a_timed_waiter_that_gives_up_racing_a_set_leaves_later_waits_exact)
{
    // A waiter that times out as the setter takes it must still consume the
    // setter's wake, or its next wait ends early with nothing stored.
    for (int round = 0; round < 20; ++round) {
        torqa::promise<int> p;
        torqa::future<int> f = p.get_future();
        torqa::thread setter([&p, round] {
            Sleep(DWORD(round % 3));
            p.set_value(round);
        });
        static_cast<void>(f.wait_for(std::chrono::milliseconds(round % 3)));
        setter.join();
        torqa::promise<int> unset;
        const torqa::future<int> never = unset.get_future();
        EXPECT_EQ(never.wait_for(2ms), torqa::future_status::timeout);
        EXPECT_FALSE(never.is_ready());
    }
}

TEST(task_exception_handler, hears_once_of_an_exception_nobody_retrieved)
{
    recording_task_handler handler;
    {
        torqa::promise<int> p;
        torqa::shared_future<int> f = p.get_future().share();
        const torqa::shared_future<int> copy = f;
        p.set_exception(std::make_exception_ptr(std::runtime_error("lost")));
        f = torqa::shared_future<int>();
        EXPECT_TRUE(handler.calls().empty()) << "a copy is still there";
    }
    ASSERT_EQ(handler.calls().size(), 1u);
    EXPECT_EQ(handler.calls()[0].origin, "(none)");
    try {
        std::rethrow_exception(handler.calls()[0].lost);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lost");
    }

    // Retrieved, by get() or exception(), a value, and a broken promise: none.
    {
        torqa::future<int> read = torqa::make_exceptional_future<int>(std::make_exception_ptr(1));
        EXPECT_THROW(read.get(), int);
        const torqa::future<int> looked_at = torqa::make_exceptional_future<int>(std::make_exception_ptr(2));
        EXPECT_NE(looked_at.exception(), nullptr);
        const torqa::future<int> value = torqa::make_ready_future(3);
        EXPECT_EQ(value.exception(), nullptr);
        torqa::future<int> broken = torqa::promise<int>().get_future();
        EXPECT_TRUE(broken.is_ready());
    }
    EXPECT_EQ(handler.calls().size(), 1u);

    // Stored after the last future went: told once the state goes.
    {
        torqa::packaged_task<void()> task([] { throw 5; });
        task.get_future() = torqa::future<void>();
        task();
    }
    EXPECT_EQ(handler.calls().size(), 2u);
}

TEST(continuations, run_on_the_completing_thread_or_at_once_and_carry_exceptions_to_the_end)
{
    // Ready already: at once, on this thread.
    const torqa::thread::id self = torqa::this_thread::get_id();
    torqa::thread::id ran_on;
    torqa::future<std::string> at_once = torqa::make_ready_future(4).then([&](torqa::future<int> f) {
        ran_on = torqa::this_thread::get_id();
        return std::to_string(f.get());
    });
    EXPECT_EQ(ran_on, self);
    EXPECT_EQ(at_once.get(), "4");

    // Pending: on the thread that sets the value, after the state's lock is
    // released (the continuation waits on its own source, which is ready).
    torqa::promise<int> p;
    torqa::future<int> later = p.get_future().then([&](torqa::future<int> f) {
        ran_on = torqa::this_thread::get_id();
        EXPECT_TRUE(f.is_ready());
        return f.get() * 2;
    });
    torqa::thread setter([&p] { p.set_value(21); });
    const torqa::thread::id setter_id = setter.get_id();
    EXPECT_EQ(later.get(), 42);
    setter.join();
    EXPECT_EQ(ran_on, setter_id);

    // An exception at the start passes every step that does not handle it.
    torqa::promise<int> failing;
    torqa::future<int> end =
        failing.get_future().then([](torqa::future<int> f) { return f.get() + 1; }).then([](torqa::future<int> f) {
            return f.get() + 1;
        });
    failing.set_exception(std::make_exception_ptr(user_error{8}));
    try {
        end.get();
        ADD_FAILURE() << "get() returned";
    } catch (const user_error& e) {
        EXPECT_EQ(e.code, 8);
    }

    // A step that handles it, and one that throws its own.
    torqa::future<int> handled = torqa::make_exceptional_future<int>(std::make_exception_ptr(1))
                                     .then([](torqa::future<int> f) { return f.exception() != nullptr ? 10 : 0; })
                                     .then([](torqa::future<int> f) -> int { throw user_error{f.get()}; });
    try {
        handled.get();
        ADD_FAILURE() << "get() returned";
    } catch (const user_error& e) {
        EXPECT_EQ(e.code, 10);
    }
}

TEST(continuations, of_a_void_future_and_of_move_only_results)
{
    torqa::promise<void> p;
    torqa::future<std::unique_ptr<int>> made = p.get_future().then([](torqa::future<void> f) {
        f.get();
        return std::make_unique<int>(11);
    });
    EXPECT_FALSE(made.is_ready());
    p.set_value();
    EXPECT_EQ(*made.get(), 11);
}

} // namespace

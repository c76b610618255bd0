// call_once with any callable and arguments, in the standard's argument
// order, over the same exported operation as the form with a routine.
#include <torqa/exceptions.hpp>
#include <torqa/once.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exercises call_once taking a flag, a callable and its arguments, together with the form taking a
// routine and a flag. Each test starts a flag at 0, makes calls against it and counts runs through
// captured locals or a global counter. A callable that returns leaves the flag at 1, and later
// calls in either form skip theirs; one that throws leaves it at 0, so the next call runs again.
// Racing, nested and self-referring calls are covered too.
TEST(call_once_callable, runs_a_capturing_callable_with_its_arguments_exactly_once)
{
    std::int32_t flag = 0;
    std::string built;
    int runs = 0;
    const auto build = [&](const std::string& prefix, int n, std::unique_ptr<int> extra) {
        built = prefix + std::to_string(n + *extra);
        ++runs;
    };
    torqa::call_once(flag, build, "table ", 40, std::make_unique<int>(2));
    // Different arguments make a wrong second run visible: it would leave "again 0" in built
    // instead of "table 42", from 40 + 2.
    torqa::call_once(flag, build, "again ", 0, std::make_unique<int>(0));
    EXPECT_EQ(built, "table 42");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(flag, 1);
}

TEST(call_once_callable, racing_threads_run_it_once_and_all_see_what_it_did)
{
    std::int32_t flag = 0;
    std::atomic<int> runs{0};
    int value = 0;
    std::atomic<int> saw_value{0};
    std::vector<std::function<void()>> bodies;
    for (int i = 0; i < 6; ++i) {
        bodies.push_back([&] {
            torqa::call_once(
                flag,
                [&](int v) {
                    // Keeps the first run in progress long enough for the other threads to reach
                    // call_once before value is set.
                    Sleep(20);
                    value = v;
                    ++runs;
                },
                7);
            // value is a plain int, so this read relies on call_once returning only after the one
            // run has finished, in the threads that skipped it too.
            if (value == 7) {
                ++saw_value;
            }
        });
    }
    EXPECT_TRUE(torqa_test::run_together(std::move(bodies)));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(saw_value, 6);
}

void plain_routine();
int plain_runs = 0;
void plain_routine()
{
    ++plain_runs;
}

TEST(call_once_callable, both_forms_agree_on_one_flag)
{
    std::int32_t flag = 0;
    int callable_runs = 0;
    torqa::call_once(&plain_routine, flag);
    torqa::call_once(flag, [&] { ++callable_runs; });
    EXPECT_EQ(callable_runs, 0);

    std::int32_t other = 0;
    torqa::call_once(other, [&] { ++callable_runs; });
    // other is already done, so plain_runs stays at the 1 it got from flag.
    torqa::call_once(&plain_routine, other);
    EXPECT_EQ(callable_runs, 1);
    EXPECT_EQ(plain_runs, 1);
}

TEST(call_once_callable, a_callable_that_throws_has_not_run_and_runs_again_next_time)
{
    std::int32_t flag = 0;
    int attempts = 0;
    const auto flaky = [&](bool fail) {
        ++attempts;
        if (fail) {
            throw std::runtime_error("not yet");
        }
    };
    EXPECT_THROW(torqa::call_once(flag, flaky, true), std::runtime_error);
    EXPECT_EQ(flag, 0);
    torqa::call_once(flag, flaky, false);
    // Passing true would throw out of the test if flaky ran; attempts stays at 2, one throw and
    // one success.
    torqa::call_once(flag, flaky, true);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(flag, 1);
}

TEST(call_once_callable, nested_calls_with_other_flags_each_run_their_own_callable)
{
    std::int32_t outer = 0;
    std::int32_t inner = 0;
    std::vector<std::string> order;
    // The same callable type at both depths: each call runs its own one.
    const auto step = [&](const char* name, std::int32_t* nested_flag, auto& self) -> void {
        order.push_back(std::string(name) + " begins");
        if (nested_flag != nullptr) {
            // A lambda cannot name itself, so step gets itself as self; the null flag ends the
            // nesting at the second level.
            torqa::call_once(*nested_flag, self, "inner", nullptr, self);
        }
        order.push_back(std::string(name) + " ends");
    };
    torqa::call_once(outer, step, "outer", &inner, step);
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner begins", "inner ends", "outer ends"}));
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 1);
}

TEST(call_once_callable, a_callable_calling_it_with_its_own_flag_gets_lock_error)
{
    std::int32_t flag = 0;
    bool refused = false;
    torqa::call_once(flag, [&] {
        try {
            torqa::call_once(flag, [] {});
        } catch (const torqa::lock_error&) {
            // Catching inside the outer callable lets it return normally, which is why flag still
            // ends at 1.
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(flag, 1);
}

} // namespace

// The condition core's overflow guard, which folds the departed waiters out
// of the registered count before the departed count can overflow. This
// program runs against a build of torqa.dll whose guard runs at
// TORQA_CONDITION_GUARD_AT departed waiters, a handful in place of 2^31 - 1.
#include <torqa/condition.hpp>

#include <gtest/gtest.h>

#include "condition_support.hpp"
#include "inject.hpp"
#include "mutex_support.hpp"

#include <memory>
#include <vector>

namespace {

using condition_test::core;
using condition_test::long_ago;
using condition_test::units;
using condition_test::waiter;
using mutex_test::bound_ms;
using torqa_test::from_now;

constexpr unsigned guard_at = TORQA_CONDITION_GUARD_AT;
static_assert(guard_at >= 2 && guard_at <= 8, "a guard that a test reaches in a few waits");

TEST_F(core, the_guard_folds_the_departed_out_and_the_live_waiters_are_still_woken)
{
    std::vector<std::unique_ptr<waiter>> live;
    for (int i = 0; i < 2; ++i) {
        live.push_back(std::make_unique<waiter>(m_core));
        live.back()->block();
    }
    until_sleeping(2);
    // Others register and leave by their deadlines with no batch open; the
    // last of them reaches the guard, which folds them out.
    for (unsigned i = 0; i < guard_at; ++i) {
        m_core.enter_wait();
        EXPECT_FALSE(m_core.do_timed_wait(long_ago));
    }
    // Exactly the two live waiters are counted and woken, in one release.
    m_core.notify_all();
    for (auto& w : live) {
        EXPECT_TRUE(w->returned_within(bound_ms));
    }
    EXPECT_EQ(wakes_released(), units{2});
    // Registration is open, and the next registration gets the next wake.
    EXPECT_TRUE(registration_open());
    m_core.enter_wait();
    m_core.notify_one();
    EXPECT_TRUE(m_core.do_timed_wait(from_now(bound_ms)));
    EXPECT_TRUE(no_wake_left());
}

} // namespace

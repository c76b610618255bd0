// The recursive kinds: depth counting, the state pair that a condition wait
// uses at any depth, and nested try and timed acquisitions.
#include <torqa/lock.hpp>
#include <torqa/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <optional>
#include <vector>

namespace {

using mutex_test::another_thread_gets;
using mutex_test::free_for_another;
using mutex_test::held_until;
using mutex_test::on_other_thread;
using mutex_test::owning_thread;
using mutex_test::traits;
using torqa::lock_access;

using mutex_test::recursive_kinds;
using recursive_try_kinds = ::testing::Types<torqa::recursive_try_mutex, torqa::recursive_timed_mutex>;

template <class M> class recursive_kind : public ::testing::Test {
protected:
    M m_mutex;
};
TYPED_TEST_SUITE(recursive_kind, recursive_kinds, mutex_test::kind_names);

TYPED_TEST(recursive_kind, three_levels_need_three_releases)
{
    TypeParam& m = this->m_mutex;
    lock_access::lock(m);
    lock_access::lock(m);
    lock_access::lock(m);
    lock_access::unlock(m);
    lock_access::unlock(m);
    if constexpr (traits<TypeParam>::has_try) {
        EXPECT_FALSE(another_thread_gets(m));
    }
    // A thread blocked meanwhile gets it at the third release, finds no
    // levels left over and frees it with its own single release.
    EXPECT_TRUE(held_until(m, [&] { lock_access::unlock(m); }));
    EXPECT_TRUE(free_for_another(m));
}

TYPED_TEST(recursive_kind, the_state_pair_frees_every_level_for_a_wait_and_restores_them)
{
    TypeParam& m = this->m_mutex;
    std::optional<typename TypeParam::holder> outer(std::in_place, m);
    std::optional<typename TypeParam::holder> middle(std::in_place, m);
    std::optional<typename TypeParam::holder> inner(std::in_place, m);
    typename TypeParam::hold_state state = 0;
    lock_access::unlock(m, state);
    EXPECT_EQ(state, 3u);
    {
        // Another thread really owns it meanwhile: no level is left over.
        owning_thread<TypeParam> other(m);
        ASSERT_TRUE(other.holding());
        EXPECT_TRUE(held_until(m, [&] { other.release(); }));
        EXPECT_TRUE(other.join());
    }
    lock_access::lock(m, state);
    EXPECT_EQ(state, 3u);
    inner.reset();
    middle.reset();
    if constexpr (traits<TypeParam>::has_try) {
        EXPECT_FALSE(another_thread_gets(m));
    }
    EXPECT_TRUE(held_until(m, [&] { outer.reset(); }));
}

template <class M> class recursive_try_kind : public ::testing::Test {
protected:
    M m_mutex;
};
TYPED_TEST_SUITE(recursive_try_kind, recursive_try_kinds, mutex_test::kind_names);

// Acquisitions by the holding thread never wait: they succeed at once, even
// with a deadline already past, and each takes one more level.
TYPED_TEST(recursive_try_kind, the_holding_thread_tries_and_times_the_mutex_again_at_once)
{
    TypeParam& m = this->m_mutex;
    const torqa::xtime past = torqa_test::from_now(-1000);
    typename TypeParam::holder outer(m);
    {
        typename TypeParam::holder tried(m, torqa::no_wait);
        EXPECT_TRUE(tried);
        std::optional<typename TypeParam::holder> timed;
        if constexpr (traits<TypeParam>::has_timed) {
            timed.emplace(m, past);
            EXPECT_TRUE(*timed);
        }
        // Another thread fails without touching the depth.
        on_other_thread([&] {
            EXPECT_FALSE(lock_access::trylock(m));
            if constexpr (traits<TypeParam>::has_timed) {
                EXPECT_FALSE(lock_access::timedlock(m, past));
            }
        });
    }
    EXPECT_TRUE(held_until(m, [&] { outer.unlock(); }));
}

} // namespace

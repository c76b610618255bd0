// The check that both TIME_UTC translation units make, included once the
// C run time's TIME_UTC macro exists: it and torqa's own spelling both read
// the clock.
#ifndef TORQA_TESTS_TIME_UTC_CHECK_HPP
#define TORQA_TESTS_TIME_UTC_CHECK_HPP

#include <torqa/xtime.hpp>

#include <gtest/gtest.h>

#ifndef TIME_UTC
#error "include this check where the TIME_UTC macro exists"
#endif

inline void expect_both_spellings_to_read_the_clock()
{
    torqa::xtime by_macro{0, -1};
    torqa::xtime by_own_name{0, -1};
    EXPECT_EQ(torqa::xtime_get(&by_macro, TIME_UTC), 1);
    EXPECT_EQ(torqa::xtime_get(&by_own_name, torqa::xtime_utc), 1);
    EXPECT_GT(by_macro.seconds, 1700000000);
    EXPECT_GE(torqa::xtime_compare(by_own_name, by_macro), 0);
}

#endif

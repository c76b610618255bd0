// A translation unit in which the C run time's TIME_UTC macro appears after
// torqa's headers have been read, defined as the UCRT's <time.h> defines it.
#include <torqa/condition.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <ctime>
#ifndef TIME_UTC
#define TIME_UTC 1
#endif

#include <gtest/gtest.h>

namespace {

TEST(time_utc_macro, defined_after_the_headers_both_spellings_read_the_clock)
{
    torqa::xtime by_macro{0, -1};
    torqa::xtime by_own_name{0, -1};
    EXPECT_EQ(torqa::xtime_get(&by_macro, TIME_UTC), 1);
    EXPECT_EQ(torqa::xtime_get(&by_own_name, torqa::xtime_utc), 1);
    EXPECT_GT(by_macro.seconds, 1700000000);
    EXPECT_GE(torqa::xtime_compare(by_own_name, by_macro), 0);
}

} // namespace

// A translation unit in which the C run time's TIME_UTC macro appears after
// torqa's headers have been read, defined as the UCRT's <time.h> defines it.
#include <torqa/condition.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <ctime>
#ifndef TIME_UTC
#define TIME_UTC 1
#endif

#include "time_utc_check.hpp"

TEST(time_utc_macro, defined_after_the_headers_both_spellings_read_the_clock)
{
    expect_both_spellings_to_read_the_clock();
}

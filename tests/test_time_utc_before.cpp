// A translation unit in which the C run time's TIME_UTC macro exists before
// torqa's headers are read, defined as the UCRT's <time.h> defines it.
#include <ctime>
#ifndef TIME_UTC
#define TIME_UTC 1
#endif

#include <torqa/condition.hpp>
#include <torqa/exit_hooks.hpp>
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/once.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>
#include <torqa/tss.hpp>
#include <torqa/xtime.hpp>

#include "time_utc_check.hpp"

TEST(time_utc_macro, defined_before_the_headers_both_spellings_read_the_clock)
{
    expect_both_spellings_to_read_the_clock();
}

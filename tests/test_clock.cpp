/*
 * Checks the arithmetic behind timed waits: turning FILETIME ticks into an xtime, comparing two
 * records, and turning a deadline into a millisecond interval for a Windows wait. Most tests walk
 * a table of records. Where the result depends on the present time, the row first puts a
 * driven_clock in scope, so the call that follows reads a chosen instant and the expected number
 * is exact. The later tests build on the earlier ones: the instant a record denotes decides the
 * interval, and the interval and the clock together decide when the wait_until loop ends.
 */
#include "timed_wait.hpp"
#include "timeconv.hpp"

#include <torqa/xtime.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using torqa::xtime;
using torqa_test::driven_clock;

TEST(xtime_get, refuses_other_clock_types_and_leaves_the_record)
{
    for (std::int32_t type : {0, 2, -1, 1000}) {
        // Neither field can pass for a fresh reading: 456 is not a multiple of 100 and 123 seconds
        // is far in the past, so a write made before the refusal shows.
        xtime t{123, 456};
        EXPECT_EQ(torqa::xtime_get(&t, type), 0);
        EXPECT_EQ(t.seconds, 123);
        EXPECT_EQ(t.nanoseconds, 456);
    }
}

TEST(xtime_get, reads_the_real_clock_in_steps_of_100_ns)
{
    // The starting values fail the checks below, so a call that returns 1 without filling in both
    // fields is caught.
    xtime t{0, -1};
    ASSERT_EQ(torqa::xtime_get(&t, torqa::TIME_UTC), 1);
    EXPECT_GT(t.seconds, 1700000000); // later than 2023
    EXPECT_GE(t.nanoseconds, 0);
    EXPECT_LE(t.nanoseconds, 999999900);
    EXPECT_EQ(t.nanoseconds % 100, 0);
}

TEST(xtime_get, converts_filetime_exactly)
{
    struct reading {
        unsigned long long filetime;
        long long seconds;
        int nanoseconds;
    };
    // A FILETIME counts 100 ns ticks and the first row's count is 1970-01-01. Past that,
    // 10,000,000 ticks make a second and the remainder times 100 gives the nanoseconds:
    // 17000000001234567 ticks are 1700000000 s with 1234567 left over, hence 123456700 ns.
    const reading table[] = {
        {116444736000000000ull, 0, 0},                      // the epoch
        {116444736000000001ull, 0, 100},                    // one tick
        {116444736000000000ull + 9999999ull, 0, 999999900}, // last tick of a second
        {116444736000000000ull + 17000000001234567ull, 1700000000, 123456700},
        // 2038-01-19 03:14:08: past the signed 32-bit seconds range.
        {116444736000000000ull + 21474836480000000ull + 99ull, 2147483648ll, 9900},
        {116444736000000000ull + 400000000000000000ull + 5ull, 40000000000ll, 500},
    };
    for (const reading& r : table) {
        // Must exist before the reading below, and lives for one row only, so the next row starts
        // with a clock of its own.
        driven_clock clock(torqa_test::from_ticks(r.filetime));
        xtime t{};
        ASSERT_EQ(torqa::xtime_get(&t, torqa::TIME_UTC), 1);
        EXPECT_EQ(t.seconds, r.seconds) << r.filetime;
        EXPECT_EQ(t.nanoseconds, r.nanoseconds) << r.filetime;
    }
}

TEST(xtime_compare, orders_by_seconds_then_nanoseconds)
{
    struct row {
        xtime first, second;
        int sign;
    };
    const long long max = std::numeric_limits<long long>::max();
    const long long min = std::numeric_limits<long long>::min();
    // The wide rows catch a result made by plain subtraction and narrowing. 2^31 cut to 32 bits
    // turns negative, 2^32 cut to 32 bits is 0 and would let the nanoseconds decide wrongly, and
    // max - min overflows 64 bits. In the nanosecond rows the difference of 4000000000 does not
    // fit an int.
    const row table[] = {
        {{5, 100}, {5, 100}, 0},
        {{5, 0}, {4, 999999999}, 1},
        {{4, 999999999}, {5, 0}, -1},
        {{1LL << 31, 0}, {0, 0}, 1}, // seconds 2^31 apart
        {{0, 0}, {1LL << 31, 0}, -1},
        {{1LL << 32, 0}, {0, 5}, 1}, // low 32 bits of the difference are 0
        {{0, 5}, {1LL << 32, 0}, -1},
        {{max, 0}, {min, 0}, 1},
        {{min, 0}, {max, 0}, -1},
        {{0, 2000000000}, {0, -2000000000}, 1}, // callers' records, out of range
        {{0, -2000000000}, {0, 2000000000}, -1},
    };
    for (const row& r : table) {
        const int result = torqa::xtime_compare(r.first, r.second);
        // Only the sign is compared here, because the size of the result differs from row to row.
        const int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, r.sign) << r.first.seconds << "." << r.first.nanoseconds << " vs " << r.second.seconds << "."
                                << r.second.nanoseconds;
    }
    // Small differences come back as they are: in nanoseconds when the seconds are equal,
    // otherwise in whole seconds. The last line gives 7 - 4 = 3 although the instants are barely
    // more than 2 s apart.
    EXPECT_EQ(torqa::xtime_compare({5, 100}, {5, 200}), -100);
    EXPECT_EQ(torqa::xtime_compare({5, 999999999}, {5, 0}), 999999999);
    EXPECT_EQ(torqa::xtime_compare({7, 0}, {4, 999999999}), 3);
}

// One row of an interval test: with the clock at `now`, waiting for `deadline` should take
// `expected` milliseconds.
struct conversion {
    xtime deadline;
    xtime now;
    std::uint32_t expected;
};

TEST(milliseconds_until, rounds_to_the_nearest_millisecond_against_a_driven_clock)
{
    // Worked by hand, the first row is 10.1 - 8.9 = 1.2 s, so 1200 ms. In the second, 999.6 ms
    // rounds up to 1000. A deadline at or before the clock gives 0, never a negative number turned
    // into a huge unsigned one.
    const conversion table[] = {
        {{10, 100000000}, {8, 900000000}, 1200}, // borrows a second
        {{10, 999600000}, {10, 0}, 1000},
        {{8, 1500000000}, {8, 200000000}, 1300}, // nanoseconds beyond the second
        {{8, 0}, {8, 0}, 0},                     // equal
        {{7, 999999900}, {8, 0}, 0},             // past
        {{1, 0}, {8, 0}, 0},
        {{8, 100}, {8, 0}, 0},    // 100 ns ahead
        {{8, 499900}, {8, 0}, 0}, // 499,900 ns ahead
        {{8, 500000}, {8, 0}, 1}, // 500,000 ns ahead: halves go up
        {{8, 1499900}, {8, 0}, 1},
        {{9, 0}, {8, 999500000}, 1},
        {{1008, 0}, {8, 0}, 1000000},
    };
    for (const conversion& c : table) {
        driven_clock clock(c.now);
        const xtime before = c.deadline;
        // No row expects 12345, so an output left unwritten fails the comparison.
        std::uint32_t ms = 12345;
        torqa::detail::milliseconds_until(c.deadline, ms);
        EXPECT_EQ(ms, c.expected) << c.deadline.seconds << "." << c.deadline.nanoseconds;
        EXPECT_EQ(c.deadline.seconds, before.seconds);
        EXPECT_EQ(c.deadline.nanoseconds, before.nanoseconds);
        // The interval has to come from a single reading; its seconds and nanoseconds then belong
        // to the same instant.
        EXPECT_EQ(clock.readings(), 1);
    }
}

TEST(milliseconds_until, clamps_far_deadlines_to_the_longest_finite_wait)
{
    // One below INFINITE (0xFFFFFFFF), which would make a finite deadline wait for ever.
    const std::uint32_t longest = 0xFFFFFFFEu;
    const xtime now{1700000000, 0};
    const long long max = std::numeric_limits<long long>::max();
    // The first four rows step across the limit 1 ms at a time, from 4294967296 down to
    // 4294967293; only the first two need clamping. For the `max` row, seconds times 1000 would
    // not even fit 64 bits.
    const conversion table[] = {
        // 2^32 ms ahead would wrap to 0; 2^32 - 1 ms would read as INFINITE.
        {{now.seconds + 4294967, 296000000}, now, longest},
        {{now.seconds + 4294967, 295000000}, now, longest},
        {{now.seconds + 4294967, 294000000}, now, 4294967294u},
        {{now.seconds + 4294967, 293000000}, now, 4294967293u},
        {{now.seconds + 10000000, 0}, now, longest},
        {{max, 999999999}, now, longest},
        {{now.seconds + 1, -2000000000}, now, 0}, // ahead by the seconds, behind in total
    };
    for (const conversion& c : table) {
        driven_clock clock(c.now);
        std::uint32_t ms = 12345;
        torqa::detail::milliseconds_until(c.deadline, ms);
        EXPECT_EQ(ms, c.expected) << c.deadline.seconds << "." << c.deadline.nanoseconds;
        EXPECT_NE(ms, 0xFFFFFFFFu);
    }
}

TEST(normalised, gives_the_instant_the_fields_denote_with_nanoseconds_within_a_second)
{
    const long long max = std::numeric_limits<long long>::max();
    const long long min = std::numeric_limits<long long>::min();
    const int int_min = std::numeric_limits<int>::min();
    const int int_max = std::numeric_limits<int>::max();
    struct row {
        xtime record;
        xtime instant;
    };
    // Negative nanoseconds borrow from the seconds: division in C++ truncates towards zero, so -1
    // / 1000000000 is 0 and the remainder stays -1 unless a second is taken, giving {7,
    // 999999999}. For int_min, 11 - 2.147483648 = 8.852516352. The {max - 1, 1500000000} row
    // carries into the last second and still fits, so it must not be clamped.
    const row table[] = {
        {{8, 0}, {8, 0}},
        {{8, 999999999}, {8, 999999999}},
        {{8, 1000000000}, {9, 0}},
        {{8, -1}, {7, 999999999}},
        {{8, -1000000000}, {7, 0}},
        {{11, int_min}, {8, 852516352}},
        {{5, int_max}, {7, 147483647}},
        {{-3, -5}, {-4, 999999995}},
        // Beyond the seconds' range: held at the first or last point.
        {{max, int_max}, {max, 999999999}},
        {{max - 1, 1500000000}, {max, 500000000}},
        {{min, -1}, {min, 0}},
        {{min + 1, int_min}, {min, 0}},
        {{min + 3, int_min}, {min, 852516352}},
    };
    for (const row& r : table) {
        const xtime n = torqa::detail::normalised(r.record);
        EXPECT_EQ(n.seconds, r.instant.seconds) << r.record.seconds << "." << r.record.nanoseconds;
        EXPECT_EQ(n.nanoseconds, r.instant.nanoseconds) << r.record.seconds << "." << r.record.nanoseconds;
    }
}

TEST(milliseconds_until, reads_nanoseconds_outside_a_second_as_the_instant_they_denote)
{
    const int int_min = std::numeric_limits<int>::min();
    const int int_max = std::numeric_limits<int>::max();
    struct row {
        conversion c;
        // The expected return value. It is kept apart from the interval because a deadline 1 ns
        // ahead rounds to 0 ms and yet has not been reached.
        bool ahead;
    };
    const row table[] = {
        {{{11, int_min}, {8, 0}, 853}, true},    // 8.852516352
        {{{7, 2000000000}, {8, 0}, 1000}, true}, // 9.0: seconds behind, instant ahead
        {{{5, int_max}, {7, 0}, 147}, true},     // 7.147483647
        {{{10, -2000000000}, {8, 0}, 0}, false}, // 8.0 exactly
        {{{10, -2000000001}, {8, 0}, 0}, false}, // just past
        {{{10, -1999999999}, {8, 0}, 0}, true},  // 1 ns ahead
        {{{9, -999500000}, {8, 0}, 1}, true},    // 0.5 ms ahead: halves go up
    };
    for (const row& r : table) {
        driven_clock clock(r.c.now);
        std::uint32_t ms = 12345;
        EXPECT_EQ(torqa::detail::milliseconds_until(r.c.deadline, ms), r.ahead)
            << r.c.deadline.seconds << "." << r.c.deadline.nanoseconds;
        EXPECT_EQ(ms, r.c.expected) << r.c.deadline.seconds << "." << r.c.deadline.nanoseconds;
    }
}

// The loop's end test reads the deadline as the interval does: a clock that
// has reached the instant ends it, whatever the fields' seconds say, and no
// pass waits 0 on a deadline that has passed by the instant but not by the
// seconds.
TEST(wait_until, ends_once_the_clock_reaches_the_instant_the_fields_denote)
{
    const int int_min = std::numeric_limits<int>::min();
    const xtime start{8, 0};
    struct row {
        xtime deadline;
        std::vector<std::uint32_t> intervals;
    };
    // The intervals expected from a clock starting at 8.0. In the first row 852.516352 ms rounds
    // to 853, which takes the clock to 8.853, past the deadline, so one pass is enough. The third
    // row still makes one wait, of length 0, before it ends.
    const row table[] = {
        {{11, int_min}, {853}},     // 8.852516352, seconds 11
        {{10, -1500000000}, {500}}, // 8.5, seconds 10
        {{10, -2000000001}, {0}},   // past by the instant, ahead by the seconds
        {{7, 1999999999}, {1000}},  // 8.999999999, seconds behind
    };
    for (const row& r : table) {
        driven_clock clock(start);
        std::vector<std::uint32_t> intervals;
        // Each wait times out after its interval, by the clock.
        const DWORD res = torqa::detail::wait_until(r.deadline, [&](std::uint32_t interval) -> DWORD {
            intervals.push_back(interval);
            // Milliseconds become 100 ns ticks, 10,000 to each; the ull suffix keeps the product
            // in 64 bits. Without this step the clock would stand still and the loop would never
            // see its deadline arrive.
            clock.set(torqa_test::from_ticks(torqa_test::to_ticks(clock.now()) + interval * 10000ull));
            // A loop that goes on past the instant is stopped here.
            return intervals.size() < 100 ? WAIT_TIMEOUT : WAIT_FAILED;
        });
        // WAIT_FAILED here means that the loop ran to the cap of 100 passes.
        EXPECT_EQ(res, DWORD(WAIT_TIMEOUT)) << r.deadline.seconds << "." << r.deadline.nanoseconds;
        EXPECT_EQ(intervals, r.intervals) << r.deadline.seconds << "." << r.deadline.nanoseconds;
    }
}

} // namespace

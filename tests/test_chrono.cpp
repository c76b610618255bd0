// std::chrono forms of the deadlines: the conversions between time points,
// durations and xtime, and the timed operations' chrono forms, none of which
// may end before the caller's instant on the caller's own clock.
#include <torqa/chrono.hpp>
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ratio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The cast truncates toward zero to system_clock's own tick. The case of -1 ns therefore needs a
// clock that counts single nanoseconds; the other values are multiples of 100 ns and also survive
// a tick of that size.
system_clock::time_point system_at(long long ns_since_epoch)
{
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns_since_epoch)));
}

// Compares the two fields one by one, so an xtime that denotes the right instant with fields that
// are not normalised still fails.
void expect_xtime(const torqa::xtime& actual, std::int64_t seconds, std::int32_t nanoseconds, const char* what)
{
    EXPECT_EQ(actual.seconds, seconds) << what;
    EXPECT_EQ(actual.nanoseconds, nanoseconds) << what;
}

TEST(chrono_conversion, a_system_clock_time_point_becomes_its_exact_utc_xtime)
{
    struct conversion_case {
        const char* what;
        torqa::xtime converted;
        std::int64_t seconds;
        std::int32_t nanoseconds;
    };
    using picoseconds = std::chrono::duration<long long, std::pico>;
    using days = std::chrono::duration<long long, std::ratio<86400>>;
    // The whole seconds in the largest 64-bit count of nanoseconds, 9223372036. The remaining
    // 854775807 ns are the other field that the saturated case expects.
    const std::int64_t distant = std::numeric_limits<long long>::max() / 1000000000;
    // Nanoseconds stay between 0 and 999999999 even before the epoch, so -1 ns is second -1 plus
    // 999999999 ns. Rounding goes up: 1000000000001 ps is one second and a picosecond, which
    // becomes 1 s and 1 ns, so that a deadline is never moved earlier.
    const conversion_case cases[] = {
        {"the epoch", torqa::to_xtime(system_at(0)), 0, 0},
        {"a present instant", torqa::to_xtime(system_at(1700000000123456700)), 1700000000, 123456700},
        {"after 2038", torqa::to_xtime(system_at(4102444800000000100)), 4102444800, 100},
        {"just before the epoch", torqa::to_xtime(system_at(-1)), -1, 999999999},
        {"a picosecond rounds up",
         torqa::to_xtime(std::chrono::time_point<system_clock, picoseconds>(picoseconds(1000000000001))), 1, 1},
        {"whole days", torqa::to_xtime(std::chrono::time_point<system_clock, days>(days(2))), 172800, 0},
        {"a distant time point saturates", torqa::to_xtime(std::chrono::time_point<system_clock, days>(days::max())),
         distant, 854775807},
    };
    for (const conversion_case& c : cases) {
        expect_xtime(c.converted, c.seconds, c.nanoseconds, c.what);
    }
}

TEST(chrono_conversion, an_xtime_becomes_the_system_clock_instant_its_fields_denote)
{
    struct reading_case {
        const char* what;
        torqa::xtime t;
        long long ns_since_epoch;
    };
    // The fields are simply added up, normalised or not: {5, 1500000000} is 6.5 s, {5, -1} is one
    // nanosecond short of 5 s, and {-2, 250000000} is -1.75 s. Seconds too large for a count of
    // nanoseconds give the largest count instead of wrapping.
    const reading_case cases[] = {
        {"a present instant", {1700000000, 123456700}, 1700000000123456700},
        {"nanoseconds beyond a second", {5, 1500000000}, 6500000000},
        {"negative nanoseconds", {5, -1}, 4999999999},
        {"before the epoch", {-2, 250000000}, -1750000000},
        {"beyond the range of nanoseconds", {std::numeric_limits<std::int64_t>::max(), 0}, nanoseconds::max().count()},
    };
    for (const reading_case& c : cases) {
        const system_clock::time_point read = torqa::to_time_point(c.t);
        EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(read.time_since_epoch()).count(), c.ns_since_epoch) << c.what;
    }
    // Both ways: a normal xtime comes back as it was.
    const torqa::xtime t{1766400000, 999999900};
    // The nanoseconds are a multiple of 100, so a system_clock that ticks in 100 ns steps loses
    // nothing on the way either.
    expect_xtime(torqa::to_xtime(torqa::to_time_point(t)), t.seconds, t.nanoseconds, "round trip");
}

TEST(chrono_conversion, now_plus_a_duration_is_exact_rounds_up_and_saturates)
{
    const torqa::xtime start{1700000000, 999999900};
    // With the default step of 0 each reading returns the same start, so the expected sums are
    // exact. The start is a multiple of 100 ns because the library reads its clock as a FILETIME,
    // which counts in such ticks.
    torqa_test::driven_clock clock(start);
    expect_xtime(torqa::xtime_now(), start.seconds, start.nanoseconds, "now");
    // 999999900 + 150 is 1000000050, which is one more second and 50 ns.
    expect_xtime(torqa::xtime_after(150ns), 1700000001, 50, "carries into the seconds");
    expect_xtime(torqa::xtime_after(300ms), 1700000001, 299999900, "milliseconds");
    expect_xtime(torqa::xtime_after(-1s), 1699999999, 999999900, "a negative duration");
    // A quarter of a nanosecond counts as a whole one, giving 999999901; the 1500 ps below count
    // as 2 ns and give 999999902.
    expect_xtime(torqa::xtime_after(std::chrono::duration<double, std::nano>(0.25)), 1700000000, 999999901,
                 "a fraction of a nanosecond rounds up");
    expect_xtime(torqa::xtime_after(std::chrono::duration<long long, std::pico>(1500)), 1700000000, 999999902,
                 "picoseconds round up");
    const torqa::xtime distant = torqa::xtime_after(std::chrono::hours::max());
    // The duration is cut to the largest count of nanoseconds, 9223372036 s and 854775807 ns.
    // Added to the start's 999999900 ns, that remainder passes a full second, which is the extra
    // 1.
    EXPECT_EQ(distant.seconds, start.seconds + nanoseconds::max().count() / 1000000000 + 1) << "saturates";
}

// The conversion behind every chrono form, for counts of every arithmetic
// type and periods that do and do not divide a second evenly. The expected
// figure is worked out here in plain 64-bit arithmetic where it fits, and
// is the saturated end where the value clearly lies beyond nanoseconds.
using millennia = std::ratio<31556952000>;

// Carries a pack of types as one argument, so that a function template can deduce two separate
// packs from two of these.
template <class... T> struct type_list {
};
using integral_counts = type_list<std::int8_t, std::int16_t, int, long, long long, std::uint8_t, std::uint16_t,
                                  unsigned, unsigned long, unsigned long long>;
using every_period =
    type_list<std::nano, std::micro, std::milli, std::centi, std::ratio<1>, std::ratio<60>, std::ratio<3600>,
              std::ratio<1, 3>, std::ratio<1, 60>, std::ratio<1, 1024>, std::pico, millennia>;

template <class Period> std::string period_name()
{
    return std::to_string(Period::num) + "/" + std::to_string(Period::den) + " s";
}

// The ceiling of ±magnitude * Period / (denominator ns), or nothing when the
// figures here cannot tell.
template <class Period>
std::optional<long long> expected_nanoseconds(bool negative, unsigned long long magnitude,
                                              unsigned long long denominator = 1)
{
    // Returned before any arithmetic, and whatever the sign, so that negative zero expects plain
    // 0.
    if (magnitude == 0) {
        return 0;
    }
    const long double nanoseconds_per_tick = (long double)Period::num * 1e9L / (long double)Period::den;
    const long double estimate = (long double)magnitude * nanoseconds_per_tick / (long double)denominator;
    // One per cent above 2^63. An estimate past this mark is out of range beyond doubt, whatever
    // long double lost in rounding; one nearer the limit is not trusted to decide.
    const long double beyond = 9223372036854775808.0L * 1.01L;
    const unsigned long long billion = 1000000000;
    // Cancelling the common factor first keeps the product small and the division exact. For
    // 1/1024 s the factor is 512, so a tick is 1953125 / 2 ns, and 100 ticks are 195312500 / 2 =
    // 97656250 ns.
    const unsigned long long common = std::gcd((unsigned long long)Period::den, billion);
    unsigned long long per_tick = 0;
    unsigned long long product = 0;
    // The builtins return true on overflow, so the exact branch runs only if both products fit in
    // 64 bits. Otherwise the estimate has to settle the case.
    if (!__builtin_mul_overflow((unsigned long long)Period::num, billion / common, &per_tick) &&
        !__builtin_mul_overflow(magnitude, per_tick, &product)) {
        const unsigned long long den = (unsigned long long)Period::den / common * denominator;
        const unsigned long long quotient = product / den;
        const bool inexact = product % den != 0;
        if (!negative) {
            // Rounding up adds one to an inexact quotient: 5/2 of a nanosecond gives quotient 2
            // with a remainder, hence 3.
            const unsigned long long up = quotient + (inexact ? 1 : 0);
            return up > (unsigned long long)LLONG_MAX ? LLONG_MAX : (long long)up;
        }
        // The magnitude may be 2^63 itself, the least long long. Negating that as a signed number
        // would overflow, so LLONG_MIN is returned directly; it is the exact answer there and the
        // saturated one for anything larger.
        if (quotient > (unsigned long long)LLONG_MAX) {
            return LLONG_MIN;
        }
        // For a negative value, dropping the fraction of the magnitude already rounds up: -3/4 ns
        // has quotient 0 and becomes 0.
        return -(long long)quotient;
    }
    if (estimate > beyond) {
        return negative ? LLONG_MIN : LLONG_MAX;
    }
    // Neither way gave a certain figure. Callers assert on this, so such a row stops the check
    // instead of passing unnoticed.
    return std::nullopt;
}

template <class Rep, class Period> void expect_integral_conversions()
{
    using d = std::chrono::duration<Rep, Period>;
    const std::string what = std::string(std::is_signed_v<Rep> ? "signed " : "unsigned ") +
                             std::to_string(sizeof(Rep) * 8) + "-bit count of " + period_name<Period>();
    // The conversion to unsigned comes before the subtraction, because negating the least value of
    // a signed type can overflow. For an 8-bit -128 the unsigned value is 2^64 - 128, and 0 minus
    // that wraps to 128.
    const auto magnitude = [](Rep r) { return r < Rep(0) ? 0 - (unsigned long long)r : (unsigned long long)r; };
    std::vector<std::pair<const char*, Rep>> values = {{"ordinary", Rep(100)},
                                                       {"zero", Rep(0)},
                                                       {"max", std::numeric_limits<Rep>::max()},
                                                       {"min", std::numeric_limits<Rep>::min()}};
    // An unsigned type has no negative counts: Rep(-100) would wrap to a large positive one and
    // test something else under this name.
    if constexpr (std::is_signed_v<Rep>) {
        values.push_back({"negative", Rep(-100)});
        values.push_back({"one below max", Rep(std::numeric_limits<Rep>::max() - 1)});
    }
    for (const auto& [name, count] : values) {
        const std::optional<long long> expected = expected_nanoseconds<Period>(count < Rep(0), magnitude(count));
        // Leaves only this helper, so the other combinations of type and period are still checked.
        ASSERT_TRUE(expected.has_value()) << what << ", " << name << ": a row this table cannot work out";
        EXPECT_EQ(torqa::detail::ceil_nanoseconds(d(count)).count(), *expected) << what << ", " << name;
    }
}

template <class Period> void expect_floating_conversions()
{
    const std::string what = "floating count of " + period_name<Period>();
    // Keeps each value twice, as a floating number for the conversion under test and as sign,
    // magnitude and denominator for the integer arithmetic that gives the expected figure.
    struct fraction_case {
        const char* name;
        long double value;
        bool negative;
        unsigned long long magnitude;
        unsigned long long denominator;
    };
    // Binary fractions, so that each type holds them exactly.
    const fraction_case fractions[] = {
        {"two and a half", 2.5L, false, 5, 2},
        {"minus three quarters", -0.75L, true, 3, 4},
        {"a whole number", 96.0L, false, 96, 1},
        {"minus a whole number", -96.0L, true, 96, 1},
        {"zero", 0.0L, false, 0, 1},
        {"negative zero", -0.0L, true, 0, 1},
    };
    // The argument's value is not used; its type selects the floating type to test. The assertion
    // inside returns from the lambda only, so the remaining types still run.
    const auto each_type = [&](auto zero) {
        using Rep = decltype(zero);
        using d = std::chrono::duration<Rep, Period>;
        const std::string type = std::to_string(sizeof(Rep)) + "-byte " + what;
        for (const fraction_case& c : fractions) {
            const std::optional<long long> expected =
                expected_nanoseconds<Period>(c.negative, c.magnitude, c.denominator);
            ASSERT_TRUE(expected.has_value()) << type << ", " << c.name;
            EXPECT_EQ(torqa::detail::ceil_nanoseconds(d(Rep(c.value))).count(), *expected) << type << ", " << c.name;
        }
        // These results hold for every period in the list: the extremes exceed 64-bit nanoseconds
        // even when counted in picoseconds, and the least values stay far below 1 ns even when
        // counted in millennia. Rounding up separates the last two, 1 above zero and 0 below it.
        // Not a number counts as no wait.
        const std::pair<const char*, std::pair<Rep, long long>> ends[] = {
            {"max", {std::numeric_limits<Rep>::max(), LLONG_MAX}},
            {"lowest", {std::numeric_limits<Rep>::lowest(), LLONG_MIN}},
            {"infinity", {std::numeric_limits<Rep>::infinity(), LLONG_MAX}},
            {"minus infinity", {-std::numeric_limits<Rep>::infinity(), LLONG_MIN}},
            {"not a number", {std::numeric_limits<Rep>::quiet_NaN(), 0}},
            {"the least above zero", {std::numeric_limits<Rep>::denorm_min(), 1}},
            {"the least below zero", {-std::numeric_limits<Rep>::denorm_min(), 0}},
        };
        for (const auto& [name, row] : ends) {
            EXPECT_EQ(torqa::detail::ceil_nanoseconds(d(row.first)).count(), row.second) << type << ", " << name;
        }
    };
    each_type(0.0f);
    each_type(0.0);
    each_type(0.0L);
}

// Pairs every count type with every period: the outer fold passes a value of each count type, from
// which the inner lambda takes the type and folds over the periods. Ten integral types and twelve
// periods make 120 combinations, and the last fold adds the three floating types for each period.
template <class... Rep, class... Period> void expect_every_conversion(type_list<Rep...>, type_list<Period...>)
{
    const auto for_each_period = [](auto rep) { (expect_integral_conversions<decltype(rep), Period>(), ...); };
    (for_each_period(Rep{}), ...);
    (expect_floating_conversions<Period>(), ...);
}

TEST(chrono_conversion, a_count_of_any_type_and_period_converts_exactly_rounding_up_and_saturating)
{
    expect_every_conversion(integral_counts{}, every_period{});
}

// One tenth is no binary fraction: each type holds a value a little off it,
// and a wait must not end before the value the count holds. Where the
// fraction has more places than an exact division can take, the conversion
// may round up further, by at most a part in 2^49.
TEST(chrono_conversion, a_floating_count_rounds_up_from_the_value_it_holds)
{
    struct tenth_case {
        const char* what;
        long long converted;
        long long exact;
        bool rounds_further; // the fraction has too many places for exact division
    };
    using std::chrono::duration;
    // The exact column is the ceiling of what the type really holds. The float nearest 0.1 is
    // about 0.10000000149, so as seconds it needs 100000002 ns, while its negative rounds up to
    // -100000001. The double nearest 0.1 is above it by far less than a nanosecond, which still
    // costs one more: 100000001.
    const tenth_case cases[] = {
        {"float seconds", torqa::detail::ceil_nanoseconds(duration<float>(0.1f)).count(), 100000002, false},
        {"float milliseconds", torqa::detail::ceil_nanoseconds(duration<float, std::milli>(0.1f)).count(), 100001,
         false},
        {"float hours", torqa::detail::ceil_nanoseconds(duration<float, std::ratio<3600>>(0.1f)).count(), 360000005365,
         false},
        {"float thirds", torqa::detail::ceil_nanoseconds(duration<float, std::ratio<1, 3>>(0.1f)).count(), 33333334,
         false},
        {"float 1/1024 s", torqa::detail::ceil_nanoseconds(duration<float, std::ratio<1, 1024>>(0.1f)).count(), 97657,
         false},
        {"float millennia", torqa::detail::ceil_nanoseconds(duration<float, millennia>(0.1f)).count(),
         3155695247023522854, false},
        {"minus float seconds", torqa::detail::ceil_nanoseconds(duration<float>(-0.1f)).count(), -100000001, false},
        {"minus float hours", torqa::detail::ceil_nanoseconds(duration<float, std::ratio<3600>>(-0.1f)).count(),
         -360000005364, false},
        {"double seconds", torqa::detail::ceil_nanoseconds(duration<double>(0.1)).count(), 100000001, false},
        {"double thirds", torqa::detail::ceil_nanoseconds(duration<double, std::ratio<1, 3>>(0.1)).count(), 33333334,
         false},
        {"double millennia", torqa::detail::ceil_nanoseconds(duration<double, millennia>(0.1)).count(),
         3155695200000000176, false},
        {"double picoseconds", torqa::detail::ceil_nanoseconds(duration<double, std::pico>(0.1)).count(), 1, true},
        {"long double seconds", torqa::detail::ceil_nanoseconds(duration<long double>(0.1L)).count(), 100000001, true},
        {"long double millennia", torqa::detail::ceil_nanoseconds(duration<long double, millennia>(0.1L)).count(),
         3155695200000000001, true},
    };
    for (const tenth_case& c : cases) {
        EXPECT_GE(c.converted, c.exact) << c.what;
        // Together with the check above this demands equality unless rounds_further is set. Where
        // it is, the allowance grows with the value: 3155695200000000001 / 2^49 is 5605, so that
        // case may be up to 5606 ns late, while the picosecond case may be 1 ns late.
        EXPECT_LE(c.converted, c.exact + (c.rounds_further ? c.exact / (1LL << 49) + 1 : 0)) << c.what;
    }
}

// The time left to a time point of a clock of any count, with readings that
// no single subtraction in the clock's own units could take.
template <class Rep, class Period> struct fixed_clock {
    using rep = Rep;
    using period = Period;
    using duration = std::chrono::duration<Rep, Period>;
    using time_point = std::chrono::time_point<fixed_clock>;
    // now() is a constant, since the test below hands over both the limit and the reading itself.
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(duration(0)); }
};

// The difference is held to the range from 0 to LLONG_MAX: a limit already reached leaves 0, and
// one too far ahead leaves the largest count. Each row picks readings for which a plain
// subtraction would overflow, wrap or lose the sign.
TEST(chrono_conversion, the_time_left_to_a_time_point_never_wraps)
{
    using std::chrono::duration;
    using torqa::detail::nanoseconds_until;
    using signed_clock = fixed_clock<long long, std::nano>;
    using unsigned_clock = fixed_clock<unsigned long long, std::milli>;
    using hour_clock = fixed_clock<long long, std::ratio<3600>>;
    // About -2^62 ns. The distance from here to the largest time point is near 1.5 times 2^63,
    // more than a signed 64-bit subtraction can return.
    const signed_clock::time_point far_below_zero(signed_clock::duration(LLONG_MIN / 2));
    struct left_case {
        const char* what;
        long long left;
        long long expected;
    };
    // In unsigned milliseconds 1000 - 1500 wraps to an enormous wait, where 0 is due. In the row
    // of hours, LLONG_MAX / 4000 hours still fit when counted in seconds but not in nanoseconds,
    // so the one second between the points has to be found before anything is converted to
    // nanoseconds.
    const left_case cases[] = {
        {"to the end from far below zero", nanoseconds_until(signed_clock::time_point::max(), far_below_zero).count(),
         LLONG_MAX},
        {"to the start from the end",
         nanoseconds_until(signed_clock::time_point::min(), signed_clock::time_point::max()).count(), 0},
        {"a little way from far below zero",
         nanoseconds_until(far_below_zero + signed_clock::duration(300), far_below_zero).count(), 300},
        {"an unsigned clock, ahead",
         nanoseconds_until(unsigned_clock::time_point(unsigned_clock::duration(1500)),
                           unsigned_clock::time_point(unsigned_clock::duration(1000)))
             .count(),
         500000000},
        {"an unsigned clock, behind",
         nanoseconds_until(unsigned_clock::time_point(unsigned_clock::duration(1000)),
                           unsigned_clock::time_point(unsigned_clock::duration(1500)))
             .count(),
         0},
        {"an unsigned clock to its end from its start",
         nanoseconds_until(unsigned_clock::time_point::max(), unsigned_clock::time_point::min()).count(), LLONG_MAX},
        {"hours beyond nanoseconds, a second apart",
         nanoseconds_until(std::chrono::time_point<hour_clock, std::chrono::seconds>(
                               std::chrono::hours(LLONG_MAX / 4000) + std::chrono::seconds(1)),
                           hour_clock::time_point(hour_clock::duration(LLONG_MAX / 4000)))
             .count(),
         1000000000},
        {"a steady deadline at the end in hours",
         nanoseconds_until(std::chrono::time_point<steady_clock, std::chrono::hours>::max(), steady_clock::now())
             .count(),
         LLONG_MAX},
        {"a floating deadline far ahead",
         nanoseconds_until(
             std::chrono::time_point<signed_clock, duration<double, std::milli>>(duration<double, std::milli>(1e15)),
             far_below_zero)
             .count(),
         LLONG_MAX},
        {"a floating deadline a little ahead",
         nanoseconds_until(std::chrono::time_point<signed_clock, duration<double>>(duration<double>(0.5)),
                           signed_clock::time_point(signed_clock::duration(250000000)))
             .count(),
         250000000},
    };
    for (const left_case& c : cases) {
        EXPECT_EQ(c.left, c.expected) << c.what;
    }
}

// The time left from every reading of a table to every other, on clocks
// whose tick is no whole number of nanoseconds, or huge: the difference in
// ticks, worked out here, and then rounded up once. Rounding the two readings
// apart leaves a nanosecond over, and a reached deadline not reached.
template <class Period> void expect_time_left_rounded_once()
{
    using clock = fixed_clock<long long, Period>;
    const long long counts[] = {0,
                                1,
                                -1,
                                2,
                                -2,
                                59,
                                60,
                                61,
                                -59,
                                -60,
                                -61,
                                1000003,
                                -1000003,
                                LLONG_MAX,
                                LLONG_MIN,
                                LLONG_MAX - 1,
                                LLONG_MIN + 1,
                                LLONG_MAX / 3,
                                LLONG_MIN / 3};
    for (const long long to : counts) {
        for (const long long from : counts) {
            const unsigned long long ticks = (unsigned long long)to - (unsigned long long)from;
            const std::optional<long long> expected = to > from ? expected_nanoseconds<Period>(false, ticks) : 0;
            ASSERT_TRUE(expected.has_value()) << period_name<Period>() << ", " << to << " from " << from;
            const long long left =
                torqa::detail::nanoseconds_until(typename clock::time_point(typename clock::duration(to)),
                                                 typename clock::time_point(typename clock::duration(from)))
                    .count();
            EXPECT_EQ(left, *expected) << period_name<Period>() << ", " << to << " from " << from;
        }
    }
}

TEST(chrono_conversion, the_time_left_is_the_exact_difference_rounded_up_once)
{
    expect_time_left_rounded_once<std::ratio<1, 60>>();
    expect_time_left_rounded_once<std::ratio<1, 3>>();
    expect_time_left_rounded_once<std::ratio<1, 1024>>();
    expect_time_left_rounded_once<std::ratio<3, 7>>();
    expect_time_left_rounded_once<std::pico>();
    expect_time_left_rounded_once<std::ratio<INTMAX_MAX>>();
    expect_time_left_rounded_once<std::ratio<INTMAX_MAX, 7>>();
    // A deadline in another unit than the clock's.
    using sixtieths = fixed_clock<long long, std::ratio<1, 60>>;
    using thirds = std::chrono::duration<long long, std::ratio<1, 3>>;
    const auto at = [](long long ticks) { return sixtieths::time_point(sixtieths::duration(ticks)); };
    const auto second = [](long long s) {
        return std::chrono::time_point<sixtieths, std::chrono::seconds>(std::chrono::seconds(s));
    };
    const auto third = [](long long t) { return std::chrono::time_point<sixtieths, thirds>(thirds(t)); };
    using torqa::detail::nanoseconds_until;
    const std::pair<const char*, std::pair<long long, long long>> mixed[] = {
        {"a second, reached", {nanoseconds_until(second(1), at(60)).count(), 0}},
        {"a second, a tick ahead", {nanoseconds_until(second(1), at(59)).count(), 16666667}},
        {"a third, reached", {nanoseconds_until(third(1), at(20)).count(), 0}},
        {"a third, a tick ahead", {nanoseconds_until(third(1), at(19)).count(), 16666667}},
        {"a third, passed", {nanoseconds_until(third(1), at(21)).count(), 0}},
        {"below zero, reached", {nanoseconds_until(third(-1), at(-20)).count(), 0}},
        {"below zero, a tick ahead", {nanoseconds_until(third(-1), at(-21)).count(), 16666667}},
        {"below zero, two thirds ahead", {nanoseconds_until(third(-1), at(-60)).count(), 666666667}},
    };
    for (const auto& [what, row] : mixed) {
        EXPECT_EQ(row.first, row.second) << what;
    }
}

TEST(chrono_conversion, another_clocks_time_point_goes_through_the_time_remaining)
{
    const torqa::xtime start{1700000000, 0};
    // The library's UTC clock stands still while steady_clock runs on, so the converted value
    // shows just the time that was left at the conversion.
    torqa_test::driven_clock clock(start);
    const steady_clock::time_point ahead = steady_clock::now() + 2s;
    const torqa::xtime converted = torqa::to_xtime(ahead);
    // The time left shrinks while the conversion runs, never grows.
    EXPECT_LE(torqa::xtime_compare(converted, {start.seconds + 2, 0}), 0);
    // The lower bound allows the test thread to lose up to a second between reading steady_clock
    // and converting.
    EXPECT_GE(torqa::xtime_compare(converted, {start.seconds + 1, 0}), 0);
    // Nothing is left of a time point that has passed, and a negative remainder is not carried
    // over, so the result equals the frozen start exactly.
    expect_xtime(torqa::to_xtime(steady_clock::now() - 1s), start.seconds, 0, "a reached time point is now");
}

// Every chrono form of every timed operation, run to its timeout: the mutex
// is held by another thread throughout and the condition is never notified.
// Each takes a deadline on one of the clocks and reports whether it gave up.
enum class clock_kind { steady, system, duration };

// Holds one limit in all three forms at once; kind tells which of them is handed to the operation
// and which clock then judges it.
struct deadline {
    clock_kind kind;
    steady_clock::time_point steady;
    system_clock::time_point system;
    steady_clock::duration timeout;
    steady_clock::time_point started;

    static deadline in(clock_kind kind, steady_clock::duration d)
    {
        // Read once for both the start and the steady limit, so the two lie exactly d apart.
        const steady_clock::time_point now = steady_clock::now();
        return {kind, now + d, system_clock::now() + std::chrono::duration_cast<system_clock::duration>(d), d, now};
    }
    // The caller's instant has come, on the caller's clock.
    bool reached() const
    {
        switch (kind) {
        case clock_kind::steady:
            return steady_clock::now() >= steady;
        case clock_kind::system:
            return system_clock::now() >= system;
        case clock_kind::duration:
            break;
        }
        // A duration has no instant of its own, so it is judged by the time since in(). That
        // moment lies slightly before the call, which makes the check a little lenient but never
        // stricter than the call's own start.
        return steady_clock::now() - started >= timeout;
    }
    // Calls `f` with the deadline in the form of its kind.
    template <class F> bool pass_to(F f) const
    {
        // The three calls pass three different types, so f has to be generic, and its body is
        // compiled once for each of them.
        switch (kind) {
        case clock_kind::steady:
            return f(steady);
        case clock_kind::system:
            return f(system);
        case clock_kind::duration:
            break;
        }
        return f(timeout);
    }
};

// Every form of every timed operation, given one limit (a duration or a
// time point): the mutexes are held by another thread and the condition is
// notified only by the test.
template <class T> constexpr bool is_duration = false;
// Matches a plain duration type only, without const or reference; the helpers below deduce T from
// a const T& parameter, which strips both.
template <class Rep, class Period> constexpr bool is_duration<std::chrono::duration<Rep, Period>> = true;

// The objects that one set of forms waits on. The forms refer to them, so this has to outlive each
// list built from it and each thread running one.
struct waited_on {
    torqa::timed_mutex plain;
    torqa::recursive_timed_mutex recursive;
    torqa::mutex guard;
    torqa::condition cond;
    bool released = false; // under guard
};

// Both mutexes of `w` held by other threads for the scope.
struct held_by_others {
    explicit held_by_others(waited_on& w)
        : plain(w.plain)
        , recursive(w.recursive)
    {
    }
    // Whether both are held within the bound.
    bool holding() { return plain.holding() && recursive.holding(); }
    void release()
    {
        plain.release();
        recursive.release();
    }

    mutex_test::owning_thread<torqa::timed_mutex> plain;
    mutex_test::owning_thread<torqa::recursive_timed_mutex> recursive;
};

struct wait_form {
    std::string what;
    // Runs the form to `limit` and reports whether it gave up.
    std::function<bool()> gives_up;
};

// Adds three forms for one mutex. The closures copy the limit but refer to the mutex, so a list
// may outlive the limit it was given. Every closure returns true for giving up, which is the
// negation of what the holder or the lock call reports.
template <class M, class T> void add_mutex_forms(std::vector<wait_form>& forms, M& m, const T& limit, const char* kind)
{
    using holder = typename M::holder;
    forms.push_back({std::string(kind) + " holder constructed with it", [&m, limit] { return !holder(m, limit); }});
    forms.push_back({std::string(kind) + " lock_for or lock_until", [&m, limit] {
                         // Starting with false leaves the mutex unlocked, so the timed call on the
                         // next lines makes the attempt, not the constructor.
                         holder h(m, false);
                         if constexpr (is_duration<T>) {
                             return !h.lock_for(limit);
                         } else {
                             return !h.lock_until(limit);
                         }
                     }});
    forms.push_back({std::string(kind) + " try_lock_for or try_lock_until", [&m, limit] {
                         holder h(m, false);
                         if constexpr (is_duration<T>) {
                             return !h.try_lock_for(limit);
                         } else {
                             return !h.try_lock_until(limit);
                         }
                     }});
}

// Every form but the sleep, which nothing but its deadline ends.
template <class T> std::vector<wait_form> waking_forms(waited_on& w, const T& limit)
{
    // The forms come in the same order and number for every type of limit: three for each mutex,
    // then two for the condition. Callers depend on that when they find a form by its index in a
    // list built for another type.
    std::vector<wait_form> forms;
    add_mutex_forms(forms, w.plain, limit, "timed_mutex");
    add_mutex_forms(forms, w.recursive, limit, "recursive_timed_mutex");
    forms.push_back({"condition wait_for or wait_until", [&w, limit] {
                         torqa::mutex::holder h(w.guard);
                         if constexpr (is_duration<T>) {
                             return w.cond.wait_for(h, limit) == std::cv_status::timeout;
                         } else {
                             return w.cond.wait_until(h, limit) == std::cv_status::timeout;
                         }
                     }});
    forms.push_back({"condition wait_for or wait_until with a predicate", [&w, limit] {
                         torqa::mutex::holder h(w.guard);
                         // Read while the holder has the guard, the same lock under which the
                         // waking test sets the flag.
                         const auto released = [&w] { return w.released; };
                         if constexpr (is_duration<T>) {
                             return !w.cond.wait_for(h, limit, released);
                         } else {
                             return !w.cond.wait_until(h, limit, released);
                         }
                     }});
    return forms;
}

template <class T> std::vector<wait_form> every_form(waited_on& w, const T& limit)
{
    std::vector<wait_form> forms = waking_forms(w, limit);
    forms.push_back({"thread sleep_for or sleep_until", [limit] {
                         if constexpr (is_duration<T>) {
                             torqa::thread::sleep_for(limit);
                         } else {
                             torqa::thread::sleep_until(limit);
                         }
                         // Nothing can cut a sleep short with another result, so returning at all
                         // counts as giving up; whether it returned too early is left to the
                         // caller's clock check.
                         return true;
                     }});
    return forms;
}

// Runs every form with every kind of deadline and checks, one-sidedly, that
// none gave up before the caller's instant by the caller's own clock.
void expect_no_form_ends_early(steady_clock::duration wait)
{
    waited_on w;
    held_by_others owners(w);
    ASSERT_TRUE(owners.holding());
    const std::pair<clock_kind, const char*> kinds[] = {
        {clock_kind::steady, "steady_clock"}, {clock_kind::system, "system_clock"}, {clock_kind::duration, "duration"}};
    const std::size_t count = every_form(w, wait).size();
    for (std::size_t i = 0; i < count; ++i) {
        for (const auto& [kind, name] : kinds) {
            std::string what;
            const deadline d = deadline::in(kind, wait);
            const bool gave_up = d.pass_to([&w, &what, i](auto t) {
                const std::vector<wait_form> forms = every_form(w, t);
                what = forms[i].what;
                return forms[i].gives_up();
            });
            EXPECT_TRUE(gave_up) << what << ", " << name;
            EXPECT_TRUE(d.reached()) << what << ", " << name << ": ended before the caller's instant";
            EXPECT_LT(steady_clock::now() - d.started, wait + 10s) << what << ", " << name;
        }
    }
}

TEST(chrono_deadline, no_timed_form_ends_before_the_callers_instant_on_its_own_clock)
{
    // Nine forms with three kinds of deadline run one after another, so 27 waits of 25 ms take
    // about 0.7 s at the least.
    expect_no_form_ends_early(25ms);
}

TEST(chrono_deadline, a_timeout_the_utc_clock_reports_early_is_waited_out_on_the_callers_clock)
{
    // Every reading of the library's clock is a second later than the last,
    // so each xtime wait ends at once; the caller's clocks still decide.
    torqa_test::driven_clock racing(torqa::xtime_now(), 1000000000);
    expect_no_form_ends_early(20ms);
}

// The calling thread's CPU time so far, user and kernel, in milliseconds.
double cpu_ms()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. The
    // sum is in 100 ns ticks, 10000 to the millisecond.
    const auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 10000.0;
}

// Waits on steady_clock block rather than spin: as they are, and after the
// UTC clock jumps an hour forward at the library's second reading, the first
// within the wait. The xtime wait then ends at once, and the next pass must
// convert the time left again, from the clock as it now reads, and block,
// rather than spin on the instant it had before.
TEST(chrono_deadline, a_wait_to_a_steady_deadline_blocks_rather_than_spins)
{
    torqa::timed_mutex timed;
    mutex_test::owning_thread<torqa::timed_mutex> owner(timed);
    ASSERT_TRUE(owner.holding());
    torqa::condition cond;
    torqa::mutex m;
    // Each wait has to run its full 300 ms: the timed mutex is held by the other thread and nobody
    // notifies the condition.
    const std::pair<const char*, std::function<void()>> waits[] = {
        {"timed holder lock_for", [&] { EXPECT_FALSE(torqa::timed_mutex::holder(timed, 300ms)); }},
        {"condition wait_for",
         [&] {
             torqa::mutex::holder h(m);
             EXPECT_EQ(cond.wait_for(h, 300ms), std::cv_status::timeout);
         }},
        {"thread sleep_for", [] { torqa::thread::sleep_for(300ms); }},
    };
    for (const bool jump : {false, true}) {
        for (const auto& [what, wait] : waits) {
            // 3600 s at ten million 100 ns ticks each.
            const unsigned long long hour = 36000000000ull;
            LONG readings = 0;
            // Built anew for each wait, so its patch is gone before the next one is installed, and
            // the count of readings starts from 0 with it.
            TORQA_HOOK(GetSystemTimeAsFileTime)
            clock_hook("GetSystemTimeAsFileTime", [&](FILETIME* ft) {
                clock_hook.original()(ft);
                // The increment stands first so that it takes place whether or not the clock
                // jumps; the other way round, readings would stay 0 without a jump and the limit
                // of 40 would check nothing.
                if (InterlockedIncrement(&readings) >= 2 && jump) {
                    const unsigned long long ticks =
                        ((unsigned long long)ft->dwHighDateTime << 32 | ft->dwLowDateTime) + hour;
                    ft->dwLowDateTime = DWORD(ticks);
                    ft->dwHighDateTime = DWORD(ticks >> 32);
                }
            });
            const double before = cpu_ms();
            const steady_clock::time_point started = steady_clock::now();
            wait();
            // Timed on steady_clock, which the hook does not touch, so the UTC jump cannot make a
            // short wait look long enough.
            EXPECT_GE(steady_clock::now() - started, 300ms) << what << (jump ? ", the clock jumping" : "");
            // A spinning wait would use most of its 300 ms, and read the
            // clock thousands of times; a blocking one reads it a few times
            // a pass.
            EXPECT_LT(cpu_ms() - before, 150.0) << what << (jump ? ", the clock jumping" : "");
            EXPECT_LT(readings, 40) << what << (jump ? ", the clock jumping" : "");
        }
    }
}

// A steady user clock whose count `Read` gives; it counts its readings: a
// wait that spins reads its clock thousands of times.
template <class Rep, class Period, Rep (*Read)()> struct counted_clock {
    using rep = Rep;
    using period = Period;
    using duration = std::chrono::duration<Rep, Period>;
    using time_point = std::chrono::time_point<counted_clock>;
    static constexpr bool is_steady = true;
    // One counter for each clock type, and Read is part of the type, so clocks with different
    // count functions do not add to each other's figures. Atomic because forms on several threads
    // read the clock at once.
    static inline std::atomic<long> readings{0};
    static time_point now()
    {
        ++readings;
        return time_point(duration(Read()));
    }
};

// Wraps the system call in a plain function: in a 32-bit build GetTickCount64 has the __stdcall
// convention and would not match the pointer type that counted_clock takes.
unsigned long long tick_count()
{
    return GetTickCount64();
}

long long sunken_count()
{
    // Moves steady time down by 2^62 ns, roughly 146 years. The clock still runs at the normal
    // rate, but the distance from a reading to its largest time point no longer fits in a signed
    // 64-bit count.
    return steady_clock::now().time_since_epoch().count() + LLONG_MIN / 2;
}

// A clock of the kind built on GetTickCount64: an unsigned count of
// milliseconds.
using tick_clock = counted_clock<unsigned long long, std::milli, &tick_count>;
// A clock whose readings lie far below zero.
using sunken_clock = counted_clock<long long, std::nano, &sunken_count>;

// What one form did: whether it gave up, whether its limit had come by the
// caller's clock when it returned, how long it took and the CPU it used.
struct form_outcome {
    bool gave_up = false;
    bool reached = false;
    steady_clock::duration took{};
    double cpu_ms = -1;
};

// Runs every form together, each with the limit `limit_of()` gives it at its
// start, the mutexes held and the condition unnotified throughout. None may
// end before reached(limit, start) holds, none may take a minute over
// `length`, and none may burn its wait on the CPU.
template <class T, class Limit, class Reached>
void expect_every_form_waits(const std::string& what, Limit limit_of, Reached reached, steady_clock::duration length)
{
    waited_on w;
    held_by_others owners(w);
    ASSERT_TRUE(owners.holding());
    const std::vector<wait_form> forms = every_form(w, T{});
    std::vector<form_outcome> outcomes(forms.size());
    std::vector<std::function<void()>> bodies;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        bodies.push_back([&, i] {
            const double cpu_start = cpu_ms();
            const steady_clock::time_point start = steady_clock::now();
            const T limit = limit_of();
            outcomes[i].gave_up = every_form(w, limit)[i].gives_up();
            outcomes[i].reached = reached(limit, start);
            outcomes[i].took = steady_clock::now() - start;
            outcomes[i].cpu_ms = cpu_ms() - cpu_start;
        });
    }
    ASSERT_TRUE(torqa_test::run_together(std::move(bodies), 30000)) << what << ": a form did not end";
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const form_outcome& o = outcomes[i];
        const double wall_ms = std::chrono::duration<double, std::milli>(o.took).count();
        EXPECT_TRUE(o.gave_up) << what << ", " << forms[i].what;
        EXPECT_TRUE(o.reached) << what << ", " << forms[i].what << ": ended early, after " << wall_ms << " ms";
        EXPECT_LT(o.took, length + 60s) << what << ", " << forms[i].what;
        EXPECT_LE(o.cpu_ms, 50.0 + wall_ms / 5) << what << ", " << forms[i].what << ": took " << wall_ms << " ms";
    }
}

// A duration counts from the call on steady_clock.
template <class D> void expect_duration_waits(const std::string& what, D d, steady_clock::duration length)
{
    // The expected length is passed separately, in steady_clock's units, so that the check does
    // not rest on the conversion of D that is being tested.
    expect_every_form_waits<D>(
        what, [d] { return d; },
        [length](const D&, steady_clock::time_point start) { return steady_clock::now() - start >= length; }, length);
}

// A time point `d` ahead of now on `Clock`, reached by `Clock`.
template <class Clock, class D> void expect_time_point_waits(const std::string& what, D d)
{
    using point = std::chrono::time_point<Clock, std::common_type_t<typename Clock::duration, D>>;
    // The counter is never reset and runs on across tests, so only the difference belongs to these
    // waits. It also includes the readings made here to set and to check each limit.
    const long readings_before = Clock::readings;
    expect_every_form_waits<point>(
        what, [d] { return point(Clock::now() + d); },
        [](const point& limit, steady_clock::time_point) { return Clock::now() >= limit; },
        std::chrono::ceil<steady_clock::duration>(d));
    // A few readings a pass, for each of the forms.
    EXPECT_LT(Clock::readings - readings_before, 500) << what << ": the clock was read as by a spin";
}

TEST(chrono_deadline, a_duration_of_any_count_waits_its_length_through_every_form)
{
    using std::chrono::duration;
    expect_duration_waits("unsigned milliseconds", duration<unsigned, std::milli>(30), 30ms);
    expect_duration_waits("unsigned 64-bit milliseconds", duration<unsigned long long, std::milli>(30), 30ms);
    expect_duration_waits("16-bit milliseconds", duration<std::int16_t, std::milli>(30), 30ms);
    expect_duration_waits("32-bit microseconds", duration<int, std::micro>(30000), 30ms);
    expect_duration_waits("long microseconds", duration<long, std::micro>(30000), 30ms);
    expect_duration_waits("32-bit centiseconds", duration<int, std::centi>(3), 30ms);
    // Two sixtieths are 33.33 ms, checked against the whole milliseconds below. Likewise 31 parts
    // of 1024 are 30.27 ms and are checked against 30.
    expect_duration_waits("sixtieths of a second", duration<int, std::ratio<1, 60>>(2), 33ms);
    expect_duration_waits("1024ths of a second", duration<unsigned, std::ratio<1, 1024>>(31), 30ms);
    expect_duration_waits("double nanoseconds", duration<double, std::nano>(3e7), 30ms);
    // The nearest float lies just below 0.03, at about 29999999.33 ns. Rounded up, that is the
    // full 30000000 that the check asks for.
    expect_duration_waits("float seconds", duration<float>(0.03f), 30ms);
    expect_time_point_waits<tick_clock>("an unsigned clock's time point", 30ms);
    expect_time_point_waits<sunken_clock>("the time point of a clock far below zero", 30ms);
}

// With an expected length of 0 the check for an early end holds trivially. What counts here is
// that every form gives up, and soon: a negative count taken as a large unsigned one would wait
// past the 30 s that the threads are given.
TEST(chrono_deadline, a_zero_or_negative_duration_of_any_count_gives_up_at_once)
{
    using std::chrono::duration;
    expect_duration_waits("unsigned zero", duration<unsigned, std::milli>(0), 0ms);
    expect_duration_waits("negative 16-bit milliseconds", duration<std::int16_t, std::milli>(-25000), 0ms);
    expect_duration_waits("negative 32-bit microseconds", duration<int, std::micro>(-200000), 0ms);
    // About -2147 s, whose negation does not fit in the count's own 32 bits.
    expect_duration_waits("the least 32-bit microseconds", duration<int, std::micro>::min(), 0ms);
    expect_duration_waits("the least thirds of a second", duration<long long, std::ratio<1, 3>>::min(), 0ms);
    expect_duration_waits("the lowest double", duration<double>(std::numeric_limits<double>::lowest()), 0ms);
}

// A limit beyond the clock's range (or close to it) waits until it is woken,
// never giving up at once. A sleep is ended by the first pass's interval,
// which must be long.
template <class T> void expect_waits_until_woken(const std::string& what, const T& limit)
{
    waited_on w;
    const std::vector<wait_form> forms = waking_forms(w, limit);
    std::vector<LONG> ended(forms.size(), 0);
    std::vector<LONG> gave_up(forms.size(), 0);
    {
        held_by_others owners(w);
        ASSERT_TRUE(owners.holding());
        std::vector<std::unique_ptr<mutex_test::test_thread>> threads;
        for (std::size_t i = 0; i < forms.size(); ++i) {
            threads.push_back(std::make_unique<mutex_test::test_thread>([&, i] {
                gave_up[i] = forms[i].gives_up() ? 1 : 0;
                InterlockedExchange(&ended[i], 1);
            }));
        }
        Sleep(100);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            EXPECT_EQ(InterlockedCompareExchange(&ended[i], 0, 0), 0)
                << what << ", " << forms[i].what << ": ended before it was woken";
        }
        owners.release();
        // Waiters still on their way into the wait are woken by a later round.
        for (int round = 0; round < 1000; ++round) {
            {
                torqa::mutex::holder h(w.guard);
                w.released = true;
                w.cond.notify_all();
            }
            bool all = true;
            for (LONG& e : ended) {
                all = all && InterlockedCompareExchange(&e, 0, 0) == 1;
            }
            if (all) {
                break;
            }
            Sleep(10);
        }
        for (auto& t : threads) {
            EXPECT_TRUE(t->join()) << what;
        }
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(gave_up[i], 0) << what << ", " << forms[i].what;
    }
    struct woken {};
    std::vector<DWORD> intervals;
    {
        TORQA_HOOK(Sleep)
        sleep_hook("Sleep", [&](DWORD ms) {
            intervals.push_back(ms);
            throw woken{};
        });
        try {
            if constexpr (is_duration<T>) {
                torqa::thread::sleep_for(limit);
            } else {
                torqa::thread::sleep_until(limit);
            }
        } catch (const woken&) {
        }
    }
    ASSERT_EQ(intervals.size(), 1u) << what;
    // Days at the least: the longest finite wait, or all of a shorter limit.
    EXPECT_GE(intervals[0], DWORD(32000)) << what << ": the sleep's first pass";
}

TEST(chrono_deadline, a_limit_beyond_the_clocks_range_waits_rather_than_giving_up)
{
    using std::chrono::duration;
    expect_waits_until_woken("hours::max()", std::chrono::hours::max());
    // 4294967295 ms, nearly 50 days, has the same bits as the INFINITE value of the Win32 wait
    // calls.
    expect_waits_until_woken("unsigned milliseconds' max", duration<unsigned, std::milli>::max());
    expect_waits_until_woken("unsigned 64-bit milliseconds' max", duration<unsigned long long, std::milli>::max());
    expect_waits_until_woken("16-bit milliseconds' max", duration<std::int16_t, std::milli>::max());
    // About 2147 s, well within range; it checks that a limit at the end of its own type is not
    // mistaken for one that has passed.
    expect_waits_until_woken("32-bit microseconds' max", duration<int, std::micro>::max());
    expect_waits_until_woken("thirds of a second's max", duration<long long, std::ratio<1, 3>>::max());
    expect_waits_until_woken("1e19 double nanoseconds", duration<double, std::nano>(1e19));
    expect_waits_until_woken("double seconds' max", duration<double>::max());
    expect_waits_until_woken("float infinity", duration<float>(std::numeric_limits<float>::infinity()));
    // 1e15 ms is 1e21 ns, over a hundred times more than 64 bits of nanoseconds hold.
    expect_waits_until_woken("a steady time point far ahead in double milliseconds",
                             steady_clock::now() + duration<double, std::milli>(1e15));
    // The reading is near -2^62, so the time left is larger than the clock's own duration can
    // express and has to saturate, not turn negative.
    expect_waits_until_woken("the end of a clock far below zero", sunken_clock::time_point::max());
    expect_waits_until_woken("the end of an unsigned clock", tick_clock::time_point::max());
    expect_waits_until_woken("the end of steady time in hours",
                             std::chrono::time_point<steady_clock, std::chrono::hours>::max());
}

// A 60 Hz clock stopped at a reading that is no whole number of
// nanoseconds, for more readings than a wait that gives up reads; then a
// second later.
struct stopped_sixtieths_clock {
    using rep = long long;
    using period = std::ratio<1, 60>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<stopped_sixtieths_clock>;
    static constexpr bool is_steady = true;
    static inline std::atomic<long> readings{0};
    static time_point now() { return time_point(duration(++readings <= 5000 ? 100 : 160)); }
};

TEST(chrono_deadline, a_reached_time_point_of_a_clock_with_a_fractional_tick_gives_up_at_once)
{
    waited_on w;
    held_by_others owners(w);
    ASSERT_TRUE(owners.holding());
    stopped_sixtieths_clock::readings = 0;
    for (const wait_form& form : every_form(w, stopped_sixtieths_clock::now())) {
        EXPECT_TRUE(form.gives_up()) << form.what;
    }
    // A form that took the deadline for not yet reached would have waited
    // for the clock to move, reading it thousands of times.
    EXPECT_LT(stopped_sixtieths_clock::readings.load(), 50);
}

TEST(chrono_deadline, a_past_deadline_still_makes_one_attempt_that_does_not_block)
{
    torqa::timed_mutex m;
    const steady_clock::time_point started = steady_clock::now();
    // The mutex is free, so the single attempt succeeds although the deadline passed a second ago.
    // The unlocks below free it again for the next form.
    torqa::timed_mutex::holder by_time_point(m, steady_clock::now() - 1s);
    EXPECT_TRUE(by_time_point);
    by_time_point.unlock();
    EXPECT_TRUE(by_time_point.try_lock_for(-5ms));
    by_time_point.unlock();
    // A default time point is the clock's epoch, decades in the past.
    EXPECT_TRUE(by_time_point.try_lock_until(system_clock::time_point()));
    EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(chrono_deadline, a_timed_form_succeeds_as_soon_as_the_mutex_is_free_or_the_condition_holds)
{
    torqa::timed_mutex m;
    mutex_test::owning_thread<torqa::timed_mutex> owner(m);
    ASSERT_TRUE(owner.holding());
    mutex_test::test_thread releaser([&] {
        // A short delay, so that the main thread is normally already waiting when the mutex is
        // freed. The result does not depend on it: a mutex freed earlier is simply taken at once.
        Sleep(20);
        owner.release();
    });
    torqa::timed_mutex::holder h(m, 30s);
    EXPECT_TRUE(h);
    h.unlock();

    torqa::mutex guard;
    torqa::condition cond;
    bool ready = false;
    mutex_test::test_thread notifier([&] {
        Sleep(20);
        torqa::mutex::holder hold(guard);
        // Set under the guard, so the change cannot fall between the waiter's look at the flag and
        // its going to sleep. If the notifier gets there first, the predicate is already true and
        // the lost notification does no harm.
        ready = true;
        cond.notify_one();
    });
    torqa::mutex::holder hold(guard);
    // Started after the mutex part, so the bound below covers the condition wait alone. Ten
    // seconds against a 30 s limit tell a wait that was woken from one that ran out.
    const steady_clock::time_point started = steady_clock::now();
    EXPECT_TRUE(cond.wait_for(hold, 30s, [&] { return ready; }));
    EXPECT_LT(steady_clock::now() - started, 10s);
}

TEST(chrono_deadline, a_wait_through_a_free_holder_throws_lock_error)
{
    torqa::mutex m;
    torqa::condition cond;
    torqa::mutex::holder free_holder(m, false);
    EXPECT_THROW(cond.wait_for(free_holder, 1ms), torqa::lock_error);
    // The predicate is already true and the deadline has come, either of which could end the wait
    // quietly; the error shows that the holder is checked first.
    EXPECT_THROW(cond.wait_until(free_holder, steady_clock::now(), [] { return true; }), torqa::lock_error);
}

} // namespace

/// @file
/// std::chrono time points and durations as torqa deadlines: the current
/// UTC time as an xtime, now plus a duration, and conversions both ways.
///
///     torqa::timed_mutex::holder h(m, std::chrono::milliseconds(300));
///     cond.wait_until(h, std::chrono::steady_clock::now() + 2s, [&] { return done; });
///     torqa::thread::sleep_for(std::chrono::milliseconds(5));
///     torqa::xtime deadline = torqa::xtime_after(std::chrono::seconds(5));
///
/// Every timed operation takes a time point of any clock and a duration
/// beside its xtime form. A time point of `std::chrono::system_clock`
/// becomes its exact UTC xtime; one of any other clock (`steady_clock`) is
/// reached through the time that remains to it. Either way the operation
/// checks the caller's own clock before it reports a timeout, and waits again
/// while that clock is short of the time point, so no timed operation ends
/// before the caller's instant on the caller's clock. A duration counts from
/// the call on `steady_clock`. A duration or time point may count in any
/// arithmetic type (signed, unsigned, narrow or floating) and any period,
/// whether or not it divides a second evenly. Conversions round up to whole
/// nanoseconds, never ending a wait before the value the count holds, and
/// saturate at the range of `std::chrono::nanoseconds` (about 292 years
/// either side), so a far deadline stays far, whatever the count's type. They
/// are exact for integral counts; a floating count that is no short binary
/// fraction may round up by a further part in 2^49, and a NaN count reads as
/// zero. The time left to a time point of another clock is worked out
/// exactly and rounded up once, so neither a clock reading far from its epoch
/// nor a time point at the end of its range wraps, and a reached time point
/// of a clock whose tick is no whole number of nanoseconds has none left.
#ifndef TORQA_CHRONO_HPP
#define TORQA_CHRONO_HPP

#include <torqa/xtime.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <ratio>
#include <type_traits>

namespace torqa {
namespace detail {

constexpr std::int64_t nanoseconds_per_second = 1000000000;

// An unsigned 128-bit number: a 64-bit count times a period's factor can
// need more than 64 bits before it is divided or found out of range.
struct wide {
    std::uint64_t high;
    std::uint64_t low;
};

// Magnitudes are held at 2^126, far beyond the range of nanoseconds.
constexpr wide wide_limit{std::uint64_t(1) << 62, 0};

constexpr wide multiply(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t half = 0xFFFFFFFFu;
    const std::uint64_t low_low = (a & half) * (b & half);
    const std::uint64_t high_low = (a >> 32) * (b & half);
    const std::uint64_t low_high = (a & half) * (b >> 32);
    const std::uint64_t middle = (low_low >> 32) + (high_low & half) + (low_high & half);
    return {(a >> 32) * (b >> 32) + (high_low >> 32) + (low_high >> 32) + (middle >> 32),
            (middle << 32) | (low_low & half)};
}

constexpr wide add(const wide& a, const wide& b)
{
    const std::uint64_t low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1u : 0u), low};
}

// Two's complement: the signed values are those below 2^127.
constexpr wide negate(const wide& a)
{
    return {~a.high + (a.low == 0 ? 1u : 0u), ~a.low + 1};
}

constexpr bool is_negative(const wide& a)
{
    return (a.high >> 63) != 0;
}

constexpr bool greater(const wide& a, const wide& b)
{
    return a.high != b.high ? a.high > b.high : a.low > b.low;
}

// `n` / `d` for 0 < d < 2^63, with the remainder.
constexpr wide divide(const wide& n, std::uint64_t d, std::uint64_t& remainder)
{
    if (n.high == 0) {
        remainder = n.low % d;
        return {0, n.low / d};
    }
    wide quotient{n.high / d, 0};
    std::uint64_t rest = n.high % d;
    for (int bit = 63; bit >= 0; --bit) {
        rest = (rest << 1) | ((n.low >> bit) & 1u);
        if (rest >= d) {
            rest -= d;
            quotient.low |= std::uint64_t(1) << bit;
        }
    }
    remainder = rest;
    return quotient;
}

// magnitude * num * per_unit / den exactly, rounded up or down, held at
// wide_limit. num < 2^63, per_unit < 2^30 and 0 < den < 2^63.
constexpr wide scaled(std::uint64_t magnitude, std::uint64_t num, std::uint64_t per_unit, std::uint64_t den, bool up)
{
    std::uint64_t whole_rest = 0;
    const wide whole = divide(multiply(magnitude, num), den, whole_rest);
    std::uint64_t part_rest = 0;
    const wide part = divide(multiply(whole_rest, per_unit), den, part_rest);
    const wide upper = multiply(whole.high, per_unit);
    if (upper.high != 0 || upper.low >= wide_limit.high) {
        return wide_limit;
    }
    wide total = add(add(multiply(whole.low, per_unit), wide{upper.low, 0}), part);
    if (up && part_rest != 0) {
        total = add(total, wide{0, 1});
    }
    return total.high >= wide_limit.high ? wide_limit : total;
}

// A signed magnitude as nanoseconds, saturated at their range.
constexpr std::int64_t saturated(bool negative, const wide& magnitude)
{
    const std::uint64_t highest = std::uint64_t(INT64_MAX);
    if (!negative) {
        return magnitude.high != 0 || magnitude.low > highest ? INT64_MAX : std::int64_t(magnitude.low);
    }
    if (magnitude.high != 0 || magnitude.low > highest + 1) {
        return INT64_MIN;
    }
    return magnitude.low == 0 ? 0 : -std::int64_t(magnitude.low - 1) - 1;
}

// A period as nanoseconds per tick, num * per_unit / den, reduced so that
// the factors stay within 64 bits for any period.
template <class Period> struct period_scale {
    static constexpr std::intmax_t common = std::gcd(Period::den, std::intmax_t(nanoseconds_per_second));
    static constexpr std::uint64_t num = std::uint64_t(Period::num);
    static constexpr std::uint64_t per_unit = std::uint64_t(nanoseconds_per_second / common);
    static constexpr std::uint64_t den = std::uint64_t(Period::den / common);
};

template <class Rep> constexpr bool is_below_zero(Rep count)
{
    if constexpr (std::is_signed_v<Rep>) {
        return count < 0;
    } else {
        return false;
    }
}

// |count|, for an integral count of at most 64 bits.
template <class Rep> constexpr std::uint64_t magnitude_of(Rep count)
{
    static_assert(sizeof(Rep) <= sizeof(std::uint64_t), "a duration's integral count has at most 64 bits");
    return is_below_zero(count) ? 0 - std::uint64_t(count) : std::uint64_t(count);
}

// `count` ticks of `Period` in nanoseconds, when the period is a whole number
// of them and the product fits: the common case, without the wide
// arithmetic. Returns whether it gave the figure.
template <class Period, class Rep> constexpr bool whole_nanoseconds(Rep count, std::int64_t& result)
{
    using scale = period_scale<Period>;
    if constexpr (!std::is_same_v<Rep, bool> && scale::den == 1 &&
                  scale::num <= std::uint64_t(INT64_MAX) / scale::per_unit) {
        return !__builtin_mul_overflow(count, std::int64_t(scale::num * scale::per_unit), &result);
    } else {
        return false;
    }
}

// A floating count of ticks of `Period` in nanoseconds, rounded up and
// saturated; NaN reads as 0. A count that is a binary fraction with few
// enough places is converted exactly; any other (a 64-bit long double's
// fraction, a whole number beyond 2^64) goes through long double and is
// rounded up past the long double's error, by at most a part in 2^49.
template <class Period> std::int64_t floating_nanoseconds(long double count)
{
    using scale = period_scale<Period>;
    if (std::isnan(count)) {
        return 0;
    }
    const bool negative = std::signbit(count);
    const long double size = std::fabs(count);
    if (std::isinf(size)) {
        return negative ? INT64_MIN : INT64_MAX;
    }
    if (size == 0) {
        return 0;
    }
    // size = mantissa * 2^exponent, the mantissa odd unless the size is whole.
    int exponent = 0;
    std::uint64_t mantissa = std::uint64_t(std::ldexp(std::frexp(size, &exponent), 64));
    exponent -= 64;
    while ((mantissa & 1u) == 0 && exponent < 0) {
        mantissa >>= 1;
        ++exponent;
    }
    const int places = -exponent;
    if (exponent == 0 || (places > 0 && places < 63 && scale::den < (std::uint64_t(1) << (63 - places)))) {
        const std::uint64_t den = exponent == 0 ? scale::den : scale::den << places;
        return saturated(negative, scaled(mantissa, scale::num, scale::per_unit, den, !negative));
    }
    const long double limit = std::ldexp(1.0L, 63);
    const long double approximate = size * static_cast<long double>(scale::num) *
                                    static_cast<long double>(scale::per_unit) / static_cast<long double>(scale::den);
    if (approximate >= limit) {
        return negative ? INT64_MIN : INT64_MAX;
    }
    // Three roundings at double precision at worst (a thread may run the
    // x87 unit so), and one more for the slack's own addition.
    const long double slack = approximate * std::ldexp(1.0L, -50);
    if (negative) {
        return -std::int64_t(std::floor(approximate - slack));
    }
    const long double up = std::ceil(approximate + slack);
    if (up >= limit) {
        return INT64_MAX;
    }
    return up < 1 ? 1 : std::int64_t(up);
}

// `d` in whole nanoseconds, rounded up and saturated at their range: a
// coarser unit can hold more than they can. Takes a count of any arithmetic
// type and any period, and is exact for every integral count.
template <class Rep, class Period>
std::chrono::nanoseconds ceil_nanoseconds(const std::chrono::duration<Rep, Period>& d)
{
    static_assert(std::is_arithmetic_v<Rep>, "a duration's count is of an arithmetic type");
    if constexpr (std::is_floating_point_v<Rep>) {
        return std::chrono::nanoseconds(floating_nanoseconds<Period>(static_cast<long double>(d.count())));
    } else {
        using scale = period_scale<Period>;
        std::int64_t whole = 0;
        if (whole_nanoseconds<Period>(d.count(), whole)) {
            return std::chrono::nanoseconds(whole);
        }
        const bool negative = is_below_zero(d.count());
        return std::chrono::nanoseconds(
            saturated(negative, scaled(magnitude_of(d.count()), scale::num, scale::per_unit, scale::den, !negative)));
    }
}

// A reading exactly, in parts: the whole seconds at or below it (signed),
// the whole nanoseconds of what is left, and what is left of those in parts
// of the period's denominator. Nothing is rounded and nothing saturates.
struct exact_reading {
    wide seconds;
    std::int64_t nanoseconds;
    std::uint64_t rest;
};

template <class Rep, class Period> constexpr exact_reading exact_parts(const std::chrono::duration<Rep, Period>& d)
{
    const std::uint64_t den = std::uint64_t(Period::den);
    std::uint64_t left = 0;
    wide seconds = divide(multiply(magnitude_of(d.count()), std::uint64_t(Period::num)), den, left);
    if (is_below_zero(d.count())) {
        // The floor of a negative value: one second further down, and what
        // is left counted up from there.
        if (left != 0) {
            seconds = add(seconds, wide{0, 1});
            left = den - left;
        }
        seconds = negate(seconds);
    }
    std::uint64_t rest = 0;
    const wide nanoseconds = divide(multiply(left, std::uint64_t(nanoseconds_per_second)), den, rest);
    return {seconds, std::int64_t(nanoseconds.low), rest};
}

// The nanoseconds from `now` to `deadline`, rounded up once from the exact
// difference and saturated; 0 once `now` has reached it. Exact for integral
// counts whatever their ranges and periods, so neither a reading far from
// the clock's epoch nor a deadline at the end of its range wraps, and a tick
// that is no whole number of nanoseconds leaves no nanosecond over.
template <class Clock, class Duration>
std::chrono::nanoseconds nanoseconds_until(const std::chrono::time_point<Clock, Duration>& deadline,
                                           const typename Clock::time_point& now)
{
    using common = std::common_type_t<Duration, typename Clock::duration>;
    if constexpr (std::is_floating_point_v<typename common::rep>) {
        const std::chrono::nanoseconds left = ceil_nanoseconds(deadline - now);
        return left.count() > 0 ? left : std::chrono::nanoseconds(0);
    } else {
        std::int64_t to = 0;
        std::int64_t from = 0;
        std::int64_t difference = 0;
        if (whole_nanoseconds<typename Duration::period>(deadline.time_since_epoch().count(), to) &&
            whole_nanoseconds<typename Clock::period>(now.time_since_epoch().count(), from) &&
            !__builtin_sub_overflow(to, from, &difference)) {
            return std::chrono::nanoseconds(difference > 0 ? difference : 0);
        }
        const exact_reading target = exact_parts(deadline.time_since_epoch());
        const exact_reading reading = exact_parts(now.time_since_epoch());
        const wide seconds = add(target.seconds, negate(reading.seconds));
        // Readings of opposite signs can be too far apart for the
        // difference; it then has the deadline's sign, and is huge.
        const bool overflowed = is_negative(target.seconds) != is_negative(reading.seconds) &&
                                is_negative(seconds) != is_negative(target.seconds);
        if (overflowed ? is_negative(target.seconds) : is_negative(seconds)) {
            // A second or more behind, which the parts, each under a
            // second, cannot make up.
            return std::chrono::nanoseconds(0);
        }
        if (overflowed || seconds.high != 0 || seconds.low > std::uint64_t(INT64_MAX)) {
            return std::chrono::nanoseconds::max();
        }
        // The parts left over, each below a nanosecond, decide the rounding.
        const bool part_over = greater(multiply(target.rest, std::uint64_t(Clock::period::den)),
                                       multiply(reading.rest, std::uint64_t(Duration::period::den)));
        std::int64_t left = 0;
        if (__builtin_mul_overflow(std::int64_t(seconds.low), nanoseconds_per_second, &left) ||
            __builtin_add_overflow(left, target.nanoseconds - reading.nanoseconds + (part_over ? 1 : 0), &left)) {
            return std::chrono::nanoseconds::max();
        }
        return std::chrono::nanoseconds(left > 0 ? left : 0);
    }
}

// The instant `offset` after `base`, with nanoseconds from 0 to 999,999,999.
// `base` is taken as the instant its two fields denote by plain arithmetic.
inline xtime add_nanoseconds(const xtime& base, std::int64_t offset)
{
    std::int64_t nanoseconds = std::int64_t(base.nanoseconds) + offset % nanoseconds_per_second;
    std::int64_t seconds = base.seconds + offset / nanoseconds_per_second + nanoseconds / nanoseconds_per_second;
    nanoseconds %= nanoseconds_per_second;
    if (nanoseconds < 0) {
        nanoseconds += nanoseconds_per_second;
        seconds -= 1;
    }
    return {seconds, std::int32_t(nanoseconds)};
}

} // namespace detail

/// The current time on the UTC clock, as xtime_get() reads it. Never throws.
inline xtime xtime_now()
{
    xtime now;
    xtime_get(std::addressof(now), TIME_UTC);
    return now;
}

/// The UTC time point `d` after now (before it, for a negative `d`), rounded
/// up to whole nanoseconds, so a wait to it does not end before `d` has
/// passed by the UTC clock. Never throws.
template <class Rep, class Period> xtime xtime_after(const std::chrono::duration<Rep, Period>& d)
{
    return detail::add_nanoseconds(xtime_now(), detail::ceil_nanoseconds(d).count());
}

/// The UTC xtime of a `system_clock` time point, exactly (both count from
/// 1970-01-01 00:00:00 UTC), rounded up to whole nanoseconds. Never throws.
template <class Duration> xtime to_xtime(const std::chrono::time_point<std::chrono::system_clock, Duration>& t)
{
    return detail::add_nanoseconds(xtime{0, 0}, detail::ceil_nanoseconds(t.time_since_epoch()).count());
}

/// The UTC xtime that lies as far ahead of now as `t` lies ahead of its own
/// clock's now; the time of the call for a `t` already reached. The clocks
/// need not agree later on: the timed operations check `Clock` itself before
/// they report a timeout. Never throws unless `Clock::now()` does.
template <class Clock, class Duration> xtime to_xtime(const std::chrono::time_point<Clock, Duration>& t)
{
    const std::chrono::nanoseconds left = detail::nanoseconds_until(t, Clock::now());
    if (left.count() == 0) {
        return xtime_now();
    }
    return xtime_after(left);
}

/// The `system_clock` time point of `t`, taken as the instant its two fields
/// denote by plain arithmetic (nanoseconds outside 0 to 999,999,999
/// included), rounded up to the clock's unit. Never throws.
inline std::chrono::system_clock::time_point to_time_point(const xtime& t)
{
    using std::chrono::nanoseconds;
    // Whole seconds that nanoseconds can carry with any field value added.
    const std::int64_t limit = nanoseconds::max().count() / detail::nanoseconds_per_second - 3;
    nanoseconds since_epoch;
    if (t.seconds > limit) {
        since_epoch = nanoseconds::max();
    } else if (t.seconds < -limit) {
        since_epoch = nanoseconds::min();
    } else {
        since_epoch = nanoseconds(t.seconds * detail::nanoseconds_per_second + t.nanoseconds);
    }
    return std::chrono::system_clock::time_point(std::chrono::ceil<std::chrono::system_clock::duration>(since_epoch));
}

namespace detail {

// Makes attempt(xtime) toward `deadline` until it succeeds or the caller's
// own clock has reached `deadline`: a timeout that the UTC clock reports
// early by `Clock` is waited out. Returns whether an attempt succeeded. The
// caller's clock is read once per pass: a system_clock deadline converts
// without it, and one already reached on another clock gets a single attempt
// at a past instant, which does not block.
template <class Clock, class Duration, class Attempt>
bool until(const std::chrono::time_point<Clock, Duration>& deadline, Attempt attempt)
{
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
        for (;;) {
            if (attempt(to_xtime(deadline))) {
                return true;
            }
            if (nanoseconds_until(deadline, Clock::now()).count() == 0) {
                return false;
            }
        }
    } else {
        std::chrono::nanoseconds left = nanoseconds_until(deadline, Clock::now());
        if (left.count() == 0) {
            return attempt(xtime{0, 0});
        }
        for (;;) {
            if (attempt(xtime_after(left))) {
                return true;
            }
            left = nanoseconds_until(deadline, Clock::now());
            if (left.count() == 0) {
                return false;
            }
        }
    }
}

// The steady time point `d` from now, for the forms that take a duration;
// now itself for a negative `d`, the clock's end for one beyond it.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_deadline(const std::chrono::duration<Rep, Period>& d)
{
    using std::chrono::steady_clock;
    const steady_clock::time_point now = steady_clock::now();
    const std::chrono::nanoseconds wait = ceil_nanoseconds(d);
    if (wait.count() <= 0) {
        return now;
    }
    const auto room = steady_clock::time_point::max() - now;
    if (wait >= room) {
        return steady_clock::time_point::max();
    }
    return now + std::chrono::ceil<steady_clock::duration>(wait);
}

} // namespace detail
} // namespace torqa

#endif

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
/// the call on `steady_clock`. Conversions round up to whole nanoseconds and
/// saturate at the range of `std::chrono::nanoseconds` (about 292 years
/// either side), so a far deadline stays far.
#ifndef TORQA_CHRONO_HPP
#define TORQA_CHRONO_HPP

#include <torqa/xtime.hpp>

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace torqa {
namespace detail {

constexpr std::int64_t nanoseconds_per_second = 1000000000;

// `d` in whole nanoseconds, rounded up, saturated at the range of
// nanoseconds: a coarser unit can hold more than they can.
template <class Rep, class Period>
std::chrono::nanoseconds ceil_nanoseconds(const std::chrono::duration<Rep, Period>& d)
{
    using std::chrono::nanoseconds;
    if constexpr (std::ratio_greater_v<Period, std::nano>) {
        using source = std::chrono::duration<Rep, Period>;
        constexpr source highest = std::chrono::duration_cast<source>(nanoseconds::max());
        constexpr source lowest = std::chrono::duration_cast<source>(nanoseconds::min());
        if (d >= highest) {
            return nanoseconds::max();
        }
        if (d <= lowest) {
            return nanoseconds::min();
        }
    }
    return std::chrono::ceil<nanoseconds>(d);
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
    xtime_get(&now, TIME_UTC);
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
    const auto now = Clock::now();
    if (t <= now) {
        return xtime_now();
    }
    return xtime_after(t - now);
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
            if (!(Clock::now() < deadline)) {
                return false;
            }
        }
    } else {
        auto now = Clock::now();
        if (!(now < deadline)) {
            return attempt(xtime{0, 0});
        }
        for (;;) {
            if (attempt(xtime_after(deadline - now))) {
                return true;
            }
            now = Clock::now();
            if (!(now < deadline)) {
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

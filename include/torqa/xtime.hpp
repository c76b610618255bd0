/// @file
/// Absolute time points on the system's UTC wall clock, used for every
/// deadline in torqa.
#ifndef TORQA_XTIME_HPP
#define TORQA_XTIME_HPP

#include <torqa/config.hpp>

#include <cstdint>

namespace torqa {

/// Clock types understood by xtime_get().
enum xtime_clock_types {
    /// The system's UTC wall clock, the only clock: torqa's own spelling,
    /// which compiles in every translation unit.
    xtime_utc = 1
};

// C11's <time.h> may define TIME_UTC as a macro (the UCRT does, with value
// 1), before or after this header: then the macro is the spelling, and
// `torqa::TIME_UTC` cannot be written in that translation unit.
#ifdef TIME_UTC
static_assert(TIME_UTC == xtime_utc, "the C run time's TIME_UTC must name the clock that xtime_get reads");
#else
/// The same clock as xtime_utc, in C11's spelling. Where `<time.h>` defines
/// TIME_UTC as a macro (the UCRT does, with value 1) the macro serves
/// instead, and `torqa::TIME_UTC` does not compile: write `TIME_UTC` or
/// `torqa::xtime_utc`.
constexpr xtime_clock_types TIME_UTC = xtime_utc;
#endif

/// An absolute time point: seconds since 1970-01-01 00:00:00 UTC and the
/// nanoseconds within that second.
///
/// As a deadline, a record denotes the instant `seconds + nanoseconds / 10^9`
/// by plain arithmetic, also when the nanoseconds lie outside 0 to
/// 999,999,999: {s + 3, -2,147,483,648} is s + 0.852516352 s. Every timed
/// operation (the timed locks, the condition's timed waits, thread::sleep)
/// reads it so, and never changes the caller's record. xtime_compare() is the
/// exception: it compares the fields as they stand.
struct xtime {
    std::int64_t seconds;     ///< Whole seconds since the epoch.
    std::int32_t nanoseconds; ///< Nanoseconds within the second.
};

/// Reads the clock into `*xt`.
///
/// Returns `clock_type` (1) when it is xtime_utc (also spelt TIME_UTC) and
/// fills `*xt`, with nanoseconds a multiple of 100 from 0 to 999,999,900.
/// Returns 0 for any other clock type and leaves `*xt` untouched. Never
/// blocks, never throws. Adjustments of the system clock show through in
/// later readings.
TORQA_API std::int32_t xtime_get(xtime* xt, std::int32_t clock_type);

/// Three-way comparison: positive when `first` is later than `second`, zero
/// when they are equal, negative when it is earlier. Seconds decide, and a
/// seconds difference is returned as it is while it fits 31 bits (beyond,
/// the result keeps the sign at the largest magnitude); nanoseconds count
/// only when the seconds are equal, and then the result is their exact
/// difference. Fields are compared as they stand, also outside 0 to
/// 999,999,999 nanoseconds (so, unlike a timed operation, it orders
/// {5, 2,000,000,000} before {6, 0}). Never throws.
inline std::int32_t xtime_compare(const xtime& first, const xtime& second)
{
    // Differences are formed in 64 bits and clamped, so that time points any
    // distance apart still give the right sign.
    const std::int64_t limit = 0x7FFFFFFF;
    std::int64_t difference;
    if (first.seconds == second.seconds) {
        difference = std::int64_t(first.nanoseconds) - second.nanoseconds;
    } else if (first.seconds > second.seconds) {
        const std::uint64_t d = std::uint64_t(first.seconds) - std::uint64_t(second.seconds);
        difference = d > std::uint64_t(limit) ? limit : std::int64_t(d);
    } else {
        const std::uint64_t d = std::uint64_t(second.seconds) - std::uint64_t(first.seconds);
        difference = d > std::uint64_t(limit) ? -limit : -std::int64_t(d);
    }
    if (difference > limit) {
        difference = limit;
    } else if (difference < -limit) {
        difference = -limit;
    }
    return std::int32_t(difference);
}

} // namespace torqa

#endif

// Deadline to wait interval, included by every module that waits so each has
// its own copy; never exported.
#ifndef TORQA_SRC_TIMECONV_HPP
#define TORQA_SRC_TIMECONV_HPP

#include "assert.hpp"

#include <torqa/xtime.hpp>

#include <cstdint>

namespace torqa {
namespace detail {

// The longest finite interval. Every caller converts again after a wait that
// timed out, so clamping a far deadline costs nothing, while the low 32 bits
// of a long interval would be a shorter wait or INFINITE.
constexpr std::uint32_t longest_finite_wait = 0xFFFFFFFEu;

// The instant that a deadline's two fields denote by plain arithmetic,
// seconds + nanoseconds / 10^9 whatever the nanoseconds' range, as a record
// with nanoseconds from 0 to 999,999,999. An instant beyond the seconds'
// range is held at the range's first or last point: no clock reading lies
// beyond either. Only such records are compared with the clock, so that the
// interval and the end test read a deadline the same way.
inline xtime normalised(const xtime& deadline)
{
    const std::int64_t billion = 1000000000;
    std::int64_t carry = deadline.nanoseconds / billion;
    std::int64_t nanoseconds = deadline.nanoseconds % billion;
    if (nanoseconds < 0) {
        nanoseconds += billion;
        carry -= 1;
    }
    // |carry| is at most 3, so only the seconds' ends can overflow.
    const std::int64_t largest = INT64_MAX;
    const std::int64_t smallest = INT64_MIN;
    if (carry > 0 && deadline.seconds > largest - carry) {
        return xtime{largest, std::int32_t(billion - 1)};
    }
    if (carry < 0 && deadline.seconds < smallest - carry) {
        return xtime{smallest, 0};
    }
    return xtime{deadline.seconds + carry, std::int32_t(nanoseconds)};
}

// Milliseconds from now to the deadline, rounded to nearest (halves up), 0
// when the deadline is not in the future; returns whether it is. The
// deadline is read as normalised() reads it.
inline bool milliseconds_until(const xtime& deadline, std::uint32_t& milliseconds)
{
    xtime target = normalised(deadline);
    xtime now;
    const std::int32_t res = xtime_get(&now, xtime_utc);
    TORQA_ASSERT(res == torqa::xtime_utc);
    if (xtime_compare(target, now) <= 0) {
        milliseconds = 0;
        return false;
    }
    if (now.nanoseconds > target.nanoseconds) {
        target.nanoseconds += 1000000000;
        target.seconds -= 1;
    }
    // The deadline is ahead, so the seconds difference is not negative.
    const std::uint64_t seconds = std::uint64_t(target.seconds) - std::uint64_t(now.seconds);
    if (seconds > longest_finite_wait / 1000u) {
        milliseconds = longest_finite_wait;
        return true;
    }
    const std::int64_t total =
        std::int64_t(seconds) * 1000 + (std::int64_t(target.nanoseconds) - now.nanoseconds + 500000) / 1000000;
    milliseconds =
        total >= std::int64_t(longest_finite_wait) ? std::uint32_t(longest_finite_wait) : std::uint32_t(total);
    return true;
}

} // namespace detail
} // namespace torqa

#endif

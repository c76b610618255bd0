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

// Milliseconds from now to the deadline, rounded to nearest (halves up), 0
// when the deadline is not in the future. The deadline is a copy because the
// borrow below adjusts it.
inline void milliseconds_until(xtime deadline, std::uint32_t& milliseconds)
{
    xtime now;
    const std::int32_t res = xtime_get(&now, TIME_UTC);
    TORQA_ASSERT(res == torqa::TIME_UTC);
    if (xtime_compare(deadline, now) <= 0) {
        milliseconds = 0;
        return;
    }
    if (now.nanoseconds > deadline.nanoseconds) {
        deadline.nanoseconds += 1000000000;
        deadline.seconds -= 1;
    }
    // The deadline is ahead, so the seconds difference is not negative.
    const std::uint64_t seconds = std::uint64_t(deadline.seconds) - std::uint64_t(now.seconds);
    if (seconds > longest_finite_wait / 1000u) {
        milliseconds = longest_finite_wait;
        return;
    }
    const std::int64_t total =
        std::int64_t(seconds) * 1000 + (std::int64_t(deadline.nanoseconds) - now.nanoseconds + 500000) / 1000000;
    // Callers' records may carry nanoseconds outside a second; never wrap.
    milliseconds = total >= std::int64_t(longest_finite_wait) ? longest_finite_wait
                   : total <= 0                               ? 0
                                                              : std::uint32_t(total);
}

} // namespace detail
} // namespace torqa

#endif

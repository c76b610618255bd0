// The loop behind every wait to an absolute deadline: timed locks, timed
// condition waits and thread::sleep.
#ifndef TORQA_SRC_TIMED_WAIT_HPP
#define TORQA_SRC_TIMED_WAIT_HPP

#include "timeconv.hpp"

#include <windows.h>

namespace torqa {
namespace detail {

// Calls wait(interval) with a fresh interval to the deadline until it returns
// something other than WAIT_TIMEOUT, or the clock has reached the deadline,
// or max_passes waits have been made; returns the last wait's result. The
// deadline is the instant its fields denote (see normalised()), in the
// interval and in the end test alike. An interval is cut to whole
// milliseconds, so a wait can time out early: only the clock decides that the
// deadline has passed. Within the last half millisecond the interval rounds
// to 0; a pass then waits `least_ahead` milliseconds instead while the
// deadline is still ahead, so that a bounded number of passes (thread::sleep)
// does not run out short of it. A deadline already past still makes one
// zero-length wait. The wait reports its own failures, so that they name the
// file of the operation concerned.
template <class Wait>
DWORD wait_until(const xtime& deadline, Wait wait, unsigned max_passes = 0, std::uint32_t least_ahead = 0)
{
    const xtime target = normalised(deadline);
    for (unsigned passes = 1;; ++passes) {
        std::uint32_t interval;
        if (milliseconds_until(target, interval) && interval < least_ahead) {
            interval = least_ahead;
        }
        const DWORD res = wait(interval);
        if (res != WAIT_TIMEOUT) {
            return res;
        }
        xtime now;
        xtime_get(&now, xtime_utc);
        if (xtime_compare(target, now) <= 0 || passes == max_passes) {
            return res;
        }
    }
}

} // namespace detail
} // namespace torqa

#endif

// The event a stop request sets, for the waits on kernel objects that a stop
// ends: they wait for the event beside their object.
#ifndef TORQA_SRC_STOP_EVENT_HPP
#define TORQA_SRC_STOP_EVENT_HPP

#include "checked_calls.hpp"
#include "timed_wait.hpp"

#include <torqa/stop_token.hpp>

#include <windows.h>

namespace torqa {
namespace detail {

// The manual-reset event of `token`'s state, set once a stop is requested;
// null for a token without a state. Valid while the token is.
HANDLE stop_event(const stop_token& token) noexcept;

// Waits for `object` without limit, or until the clock has reached
// `*deadline` when it is given, and, when `stop` is not null, until `stop`
// is set. WAIT_OBJECT_0 when `object` was signalled (it wins when both are),
// WAIT_OBJECT_0 + 1 when stopped, WAIT_TIMEOUT at the deadline.
inline DWORD wait_unless_stopped(HANDLE object, const xtime* deadline, HANDLE stop, const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE())
{
    const HANDLE objects[] = {object, stop};
    const auto wait = [&](std::uint32_t interval) {
        if (stop == nullptr) {
            return wait_at_most(object, interval, file, line);
        }
        const DWORD res = WaitForMultipleObjects(2, objects, FALSE, interval);
        TORQA_ASSERT_AT(res == WAIT_OBJECT_0 || res == WAIT_OBJECT_0 + 1 || res == WAIT_TIMEOUT, file, line);
        return res;
    };
    return deadline == nullptr ? wait(INFINITE) : wait_until(*deadline, wait);
}

} // namespace detail
} // namespace torqa

#endif

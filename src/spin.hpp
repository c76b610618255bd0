// The bounded spin that a waiter makes before it blocks, the one policy of
// every spin in the library: a hold or a shortage that ends within it, as a
// writer's short hold or a ping-pong partner's reply does, then costs no
// kernel call, where a sleep on a kernel object costs two (under Wine some
// 40 us each). A spin never delays the thread it waits for: on one
// processor that thread runs only once the spinner lets it, so there the
// spin yields instead of pausing; and a timed waiter whose deadline is near
// does not spin at all.
#ifndef TORQA_SRC_SPIN_HPP
#define TORQA_SRC_SPIN_HPP

#include "timeconv.hpp"

#include <windows.h>

#include <atomic>

namespace torqa {
namespace detail {

// Whether the process may run on more than one processor. The mask can
// change while the process runs, so it is read again once it is some 50 ms
// old; the tick count read on the way costs no kernel call.
inline bool several_processors()
{
    constexpr ULONGLONG mask_lifetime_ms = 50;
    static std::atomic<ULONGLONG> stale_at{0};
    static std::atomic<bool> several{true};
    const ULONGLONG now = GetTickCount64();
    if (now >= stale_at.load(std::memory_order_relaxed)) {
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        const bool read = GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != FALSE;
        several.store(!read || (process & (process - 1)) != 0, std::memory_order_relaxed);
        stale_at.store(now + mask_lifetime_ms, std::memory_order_relaxed);
    }
    return several.load(std::memory_order_relaxed);
}

// Spins until `attempt` succeeds, at most some tens of microseconds;
// returns whether it did. On one processor it yields the processor a few
// times instead, and stops as soon as no other thread is ready to run. With
// `deadline` given, it does not spin once the deadline is less than half a
// millisecond away: a wait that short ends at its deadline more often than
// the partner comes, and the spin would overrun it.
template <class Attempt> bool spin_then_queue(Attempt attempt, const xtime* deadline = nullptr)
{
    constexpr int pauses = 2000;
    constexpr int yields = 16;
    std::uint32_t milliseconds = 0;
    if (deadline != nullptr && (!milliseconds_until(*deadline, milliseconds) || milliseconds == 0)) {
        return false;
    }
    if (!several_processors()) {
        for (int i = 0; i < yields; ++i) {
            if (!SwitchToThread()) {
                return false;
            }
            if (attempt()) {
                return true;
            }
        }
        return false;
    }
    for (int i = 0; i < pauses; ++i) {
        __builtin_ia32_pause();
        if (attempt()) {
            return true;
        }
    }
    return false;
}

} // namespace detail
} // namespace torqa

#endif

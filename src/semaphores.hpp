// The unnamed kernel semaphores that the synchronisation families block on,
// created at construction so that no later wait can fail for lack of them.
#ifndef TORQA_SRC_SEMAPHORES_HPP
#define TORQA_SRC_SEMAPHORES_HPP

#include "checked_calls.hpp"
#include "mutex_os.hpp"
#include "spin.hpp"
#include "stop_event.hpp"
#include "timed_wait.hpp"

#include <torqa/exceptions.hpp>

#include <windows.h>

#include <cstddef>

namespace torqa {
namespace detail {

// Room for as many units as threads can ever wait at once.
constexpr LONG semaphore_room = 0x7FFFFFFF;

// Creates `count` empty semaphores into `made`, all or none: throws
// thread_resource_error, having closed those it created, if one cannot be
// created.
inline void create_semaphores(HANDLE* made, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        made[i] = CreateSemaphoreA(nullptr, 0, semaphore_room, nullptr);
        if (made[i] == nullptr) {
            while (i > 0) {
                close_handle(made[--i]);
            }
            throw thread_resource_error();
        }
    }
}

// Closes what create_semaphores() made.
inline void close_semaphores(HANDLE* made, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        close_handle(made[i]);
    }
}

// create_semaphores(), then a gate's critical section, all or none: throws
// thread_resource_error, having released what it made, if any cannot be had.
inline CRITICAL_SECTION* create_gate_and_semaphores(HANDLE* made, std::size_t count)
{
    create_semaphores(made, count);
    try {
        return create_critical_section();
    } catch (...) {
        close_semaphores(made, count);
        throw;
    }
}

// Waits on `semaphore` without limit, or until the clock has reached
// `*deadline` when it is given, or until `stop` (a stop_event()) is set when
// it is not null; returns whether a unit was taken.
inline bool take_unit(HANDLE semaphore, const xtime* deadline, HANDLE stop = nullptr,
                      const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    if (deadline == nullptr && stop == nullptr) {
        wait_for(semaphore, file, line);
        return true;
    }
    return wait_unless_stopped(semaphore, deadline, stop, file, line) == WAIT_OBJECT_0;
}

} // namespace detail
} // namespace torqa

#endif

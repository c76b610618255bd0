// The kernel calls whose results only debug assertions check, written once.
// Each reports a failure at the place that called it (file and line default
// to the call site), so the report names the operation's own source file.
#ifndef TORQA_SRC_CHECKED_CALLS_HPP
#define TORQA_SRC_CHECKED_CALLS_HPP

#include "assert.hpp"

#include <windows.h>

#include <cstdint>

namespace torqa {
namespace detail {

// Waits without limit; returns the wait's result.
inline DWORD wait_for(HANDLE object, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    const DWORD res = WaitForSingleObject(object, INFINITE);
    TORQA_ASSERT_AT(res == WAIT_OBJECT_0, file, line);
    return res;
}

// One bounded wait of a try or timed operation; returns the wait's result.
inline DWORD wait_at_most(HANDLE object, std::uint32_t interval, const char* file = __builtin_FILE(),
                          unsigned line = __builtin_LINE())
{
    const DWORD res = WaitForSingleObject(object, interval);
    TORQA_ASSERT_AT(res != WAIT_FAILED && res != WAIT_ABANDONED, file, line);
    return res;
}

inline void release_mutex(HANDLE mutex, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    const BOOL res = ReleaseMutex(mutex);
    TORQA_ASSERT_AT(res, file, line);
}

inline void release_semaphore(HANDLE semaphore, std::uint32_t count, const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE())
{
    const BOOL res = ReleaseSemaphore(semaphore, LONG(count), nullptr);
    TORQA_ASSERT_AT(res, file, line);
}

inline void close_handle(HANDLE object, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    const BOOL res = CloseHandle(object);
    TORQA_ASSERT_AT(res, file, line);
}

} // namespace detail
} // namespace torqa

#endif

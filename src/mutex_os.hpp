// The OS objects behind the mutex kinds, created and released the same way
// by src/mutex.cpp and src/recursive_mutex.cpp. Failures are reported at the
// caller's place, so that they name its file.
#ifndef TORQA_SRC_MUTEX_OS_HPP
#define TORQA_SRC_MUTEX_OS_HPP

#include "checked_calls.hpp"
#include "timed_wait.hpp"

#include <torqa/exceptions.hpp>

#include <windows.h>

namespace torqa {
namespace detail {

// A new free critical section on the heap. Throws thread_resource_error, and
// never the allocation's own exception, when there is no storage for it.
inline CRITICAL_SECTION* create_critical_section()
{
    CRITICAL_SECTION* section = nullptr;
    try {
        section = new CRITICAL_SECTION;
    } catch (...) {
        // Reported below as the library's own error.
    }
    if (section == nullptr) {
        throw thread_resource_error();
    }
    InitializeCriticalSection(section);
    return section;
}

inline void destroy_critical_section(CRITICAL_SECTION* section)
{
    DeleteCriticalSection(section);
    delete section;
}

// Holds a critical section for the lifetime of a scope.
class section_guard {
public:
    explicit section_guard(CRITICAL_SECTION* section)
        : m_section(section)
    {
        EnterCriticalSection(m_section);
    }
    ~section_guard() { LeaveCriticalSection(m_section); }
    section_guard(const section_guard&) = delete;
    section_guard& operator=(const section_guard&) = delete;

private:
    CRITICAL_SECTION* m_section;
};

// A new unnamed kernel mutex, free and not inheritable. Throws
// thread_resource_error when the OS cannot create one.
inline HANDLE create_kernel_mutex()
{
    HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr); // a const HANDLE would read as a pointer to const
    if (handle == nullptr) {
        throw thread_resource_error();
    }
    return handle;
}

// Whether a wait's result leaves the caller owning the kernel mutex. An
// abandoned mutex has been handed to the caller: reporting failure would
// leave it owned for ever by a thread that believes it does not hold it.
inline bool acquired(DWORD res)
{
    return res == WAIT_OBJECT_0 || res == WAIT_ABANDONED;
}

// The timed lock of a kernel mutex: a checked wait with a fresh interval each
// pass until the mutex is had or the clock has reached the deadline. Returns
// the last wait's result; failures are reported at the caller's place.
inline DWORD acquire_until(HANDLE handle, const xtime& deadline, const char* file = __builtin_FILE(),
                           unsigned line = __builtin_LINE())
{
    return wait_until(deadline, [=](std::uint32_t interval) { return wait_at_most(handle, interval, file, line); });
}

} // namespace detail
} // namespace torqa

#endif

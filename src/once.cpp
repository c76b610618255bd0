#include <torqa/once.hpp>

#include <torqa/exceptions.hpp>

#include "assert.hpp"

#include <windows.h>

#include <cstdint>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>

namespace torqa {
namespace {

static_assert(sizeof(LONG) == sizeof(std::int32_t), "the flag is read and written as a LONG");

const char* const guard_prefix = "2AC1A572DB6944B0A65C38C4140AF2F4";

// The completed check of every call: an acquire load that sees nonzero
// also sees everything the routine did before the flag was set.
bool seen_done(const std::int32_t& flag)
{
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0;
}

// The check under the guard: a full-barrier read that leaves the flag as it
// is.
bool done(std::int32_t& flag)
{
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&flag), 1, 1) != 0;
}

// The prefix, the process id in lower-case hexadecimal and the flag's
// address as the Win32 run time writes a pointer: upper-case digits,
// zero-filled to the pointer's width, no prefix. The stream's own pointer
// form here ("0x..." in lower case) is not used. A stream whose buffer
// cannot grow fails quietly, leaving a cut name that other flags or other
// processes may share: that is the allocator's failure.
std::string guard_name(const std::int32_t& flag)
{
    std::ostringstream name;
    name << guard_prefix << std::hex << GetCurrentProcessId() << std::uppercase << std::setfill('0')
         << std::setw(2 * sizeof(void*)) << reinterpret_cast<std::uintptr_t>(&flag);
    if (!name) {
        throw std::bad_alloc();
    }
    return name.str();
}

// The flags whose routines this thread is running, innermost first; only the
// slow path reads it.
struct running_routine {
    const std::int32_t* flag;
    const running_routine* outer;
};
thread_local const running_routine* innermost_running = nullptr;

bool running_on_this_thread(const std::int32_t& flag)
{
    for (const running_routine* r = innermost_running; r != nullptr; r = r->outer) {
        if (r->flag == &flag) {
            return true;
        }
    }
    return false;
}

// Owns one handle of the named guard and, once waited for, the mutex itself.
class named_guard {
public:
    explicit named_guard(const std::string& name)
        : m_mutex(CreateMutexA(nullptr, FALSE, name.c_str()))
    {
        HANDLE mutex = m_mutex;
        TORQA_ASSERT(mutex != NULL);
        if (mutex == NULL) {
            throw thread_resource_error();
        }
        const DWORD res = WaitForSingleObject(mutex, INFINITE);
        TORQA_ASSERT(res == WAIT_OBJECT_0);
        // An abandoned mutex is owned all the same: its last owner ended
        // before the flag was set, so this caller runs the routine.
        if (res != WAIT_OBJECT_0 && res != WAIT_ABANDONED) {
            close();
            throw thread_resource_error();
        }
    }
    ~named_guard()
    {
        const BOOL res = ReleaseMutex(m_mutex);
        TORQA_ASSERT(res);
        close();
    }
    named_guard(const named_guard&) = delete;
    named_guard& operator=(const named_guard&) = delete;

private:
    void close()
    {
        const BOOL res = CloseHandle(m_mutex);
        TORQA_ASSERT(res);
    }

    HANDLE m_mutex;
};

class running_scope {
public:
    explicit running_scope(const std::int32_t& flag)
        : m_entry{&flag, innermost_running}
    {
        innermost_running = &m_entry;
    }
    ~running_scope() { innermost_running = m_entry.outer; }
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;

private:
    running_routine m_entry;
};

// Everything but the completed check, out of line, so that the check is all
// that a call after completion runs. A call that goes on to the guard reads
// the flag with full barriers, before and under the guard.
__attribute__((noinline)) void run_once_under_guard(void (*routine)(), std::int32_t& flag)
{
    if (done(flag)) {
        return;
    }
    const named_guard guard(guard_name(flag));
    if (done(flag)) {
        return;
    }
    // The guard is recursive for its owner, so a nested call with the same
    // flag would get it and run the routine again, without end.
    if (running_on_this_thread(flag)) {
        throw lock_error();
    }
    {
        const running_scope running(flag);
        routine();
    }
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&flag), 1);
}

} // namespace

void call_once(void (*routine)(), std::int32_t& flag)
{
    if (seen_done(flag)) {
        return;
    }
    run_once_under_guard(routine, flag);
}

} // namespace torqa

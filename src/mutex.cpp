#include <torqa/mutex.hpp>

#include "assert.hpp"
#include "mutex_os.hpp"

#include <windows.h>

namespace torqa {

namespace {

// The checked kernel-mutex calls of try_mutex and timed_mutex.

void acquire(HANDLE handle)
{
    const DWORD res = WaitForSingleObject(handle, INFINITE);
    TORQA_ASSERT(res == WAIT_OBJECT_0);
}

// One wait of a try or timed lock.
DWORD attempt(HANDLE handle, std::uint32_t interval)
{
    const DWORD res = WaitForSingleObject(handle, interval);
    TORQA_ASSERT(res != WAIT_FAILED && res != WAIT_ABANDONED);
    return res;
}

void release(HANDLE handle)
{
    const BOOL res = ReleaseMutex(handle);
    TORQA_ASSERT(res);
}

void close(HANDLE handle)
{
    const BOOL res = CloseHandle(handle);
    TORQA_ASSERT(res);
}

} // namespace

mutex::mutex()
    : m_section(detail::create_critical_section())
{
}

mutex::~mutex()
{
    detail::destroy_critical_section(m_section);
}

void mutex::do_lock()
{
    EnterCriticalSection(m_section);
}

void mutex::do_unlock()
{
    LeaveCriticalSection(m_section);
}

void mutex::do_lock(hold_state&)
{
    do_lock();
}

void mutex::do_unlock(hold_state&)
{
    do_unlock();
}

try_mutex::try_mutex()
    : m_handle(detail::create_kernel_mutex())
{
}

try_mutex::~try_mutex()
{
    close(m_handle);
}

void try_mutex::do_lock()
{
    acquire(m_handle);
}

void try_mutex::do_unlock()
{
    release(m_handle);
}

void try_mutex::do_lock(hold_state&)
{
    do_lock();
}

void try_mutex::do_unlock(hold_state&)
{
    do_unlock();
}

bool try_mutex::do_trylock()
{
    return detail::acquired(attempt(m_handle, 0));
}

timed_mutex::timed_mutex()
    : m_handle(detail::create_kernel_mutex())
{
}

timed_mutex::~timed_mutex()
{
    close(m_handle);
}

void timed_mutex::do_lock()
{
    acquire(m_handle);
}

void timed_mutex::do_unlock()
{
    release(m_handle);
}

void timed_mutex::do_lock(hold_state&)
{
    do_lock();
}

void timed_mutex::do_unlock(hold_state&)
{
    do_unlock();
}

bool timed_mutex::do_trylock()
{
    return detail::acquired(attempt(m_handle, 0));
}

bool timed_mutex::do_timedlock(const xtime& deadline)
{
    return detail::acquired(detail::acquire_until(m_handle, deadline, attempt));
}

} // namespace torqa

#include <torqa/mutex.hpp>

#include "checked_calls.hpp"
#include "lock_check.hpp"
#include "mutex_os.hpp"

#include <windows.h>

namespace torqa {

namespace {

using detail::lock_check::acquire_checked;
using detail::lock_check::attempt;
using detail::lock_check::kind;
using detail::lock_check::reacquisition;
using detail::lock_check::releasing;

// How try_mutex and timed_mutex use their kernel mutex; `self` names the
// mutex to the lock checks.

void lock_kernel_mutex(const void* self, HANDLE handle)
{
    acquire_checked(self, kind::plain, attempt::blocking, [=] { return detail::acquired(detail::wait_for(handle)); });
}

void unlock_kernel_mutex(const void* self, HANDLE handle)
{
    releasing(self);
    detail::release_mutex(handle);
}

// The state pair of a condition wait keeps the hold across the wait.
void relock_kernel_mutex(const void* self, HANDLE handle)
{
    const reacquisition retake(self);
    detail::wait_for(handle);
}

bool try_kernel_mutex(const void* self, HANDLE handle)
{
    return acquire_checked(self, kind::plain, attempt::trying,
                           [=] { return detail::acquired(detail::wait_at_most(handle, 0)); });
}

} // namespace

mutex::mutex()
    : m_section(detail::create_critical_section())
{
}

mutex::~mutex()
{
    detail::lock_check::destroying(this);
    detail::destroy_critical_section(m_section);
}

void mutex::do_lock()
{
    acquire_checked(this, kind::plain, attempt::blocking, [this] {
        EnterCriticalSection(m_section);
        return true;
    });
}

void mutex::do_unlock()
{
    releasing(this);
    LeaveCriticalSection(m_section);
}

void mutex::do_lock(hold_state&)
{
    const reacquisition retake(this);
    EnterCriticalSection(m_section);
}

void mutex::do_unlock(hold_state&)
{
    LeaveCriticalSection(m_section);
}

try_mutex::try_mutex()
    : m_handle(detail::create_kernel_mutex())
{
}

try_mutex::~try_mutex()
{
    detail::lock_check::destroying(this);
    detail::close_handle(m_handle);
}

void try_mutex::do_lock()
{
    lock_kernel_mutex(this, m_handle);
}

void try_mutex::do_unlock()
{
    unlock_kernel_mutex(this, m_handle);
}

void try_mutex::do_lock(hold_state&)
{
    relock_kernel_mutex(this, m_handle);
}

void try_mutex::do_unlock(hold_state&)
{
    detail::release_mutex(m_handle);
}

bool try_mutex::do_trylock()
{
    return try_kernel_mutex(this, m_handle);
}

timed_mutex::timed_mutex()
    : m_handle(detail::create_kernel_mutex())
{
}

timed_mutex::~timed_mutex()
{
    detail::lock_check::destroying(this);
    detail::close_handle(m_handle);
}

void timed_mutex::do_lock()
{
    lock_kernel_mutex(this, m_handle);
}

void timed_mutex::do_unlock()
{
    unlock_kernel_mutex(this, m_handle);
}

void timed_mutex::do_lock(hold_state&)
{
    relock_kernel_mutex(this, m_handle);
}

void timed_mutex::do_unlock(hold_state&)
{
    detail::release_mutex(m_handle);
}

bool timed_mutex::do_trylock()
{
    return try_kernel_mutex(this, m_handle);
}

bool timed_mutex::do_timedlock(const xtime& deadline)
{
    return acquire_checked(this, kind::plain, attempt::timed,
                           [&] { return detail::acquired(detail::acquire_until(m_handle, deadline)); });
}

} // namespace torqa

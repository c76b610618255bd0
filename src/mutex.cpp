/*
 * Puts three plain locks on two OS objects: mutex enters a critical section, while try_mutex and
 * timed_mutex wait on a kernel mutex through shared helpers. Ordinary locks and tries hand the OS
 * call to acquire_checked as a callable that tells whether the lock was had. The overloads taking
 * hold_state release without telling the checks, then retake under a reacquisition object.
 */
#include <torqa/mutex.hpp>

#include "checked_calls.hpp"
#include "lock_check.hpp"
#include "mutex_os.hpp"

#include <windows.h>

namespace torqa {

namespace {

namespace check = detail::lock_check;

// How try_mutex and timed_mutex use their kernel mutex; `self` names the
// mutex to the lock checks.

void lock_kernel_mutex(const void* self, HANDLE handle)
{
    check::acquire_checked(self, check::kind::plain, check::attempt::blocking,
                           [=] { return detail::acquired(detail::wait_for(handle)); });
}

void unlock_kernel_mutex(const void* self, HANDLE handle)
{
    // Comes first, while this thread still owns the mutex: after the release another thread may
    // already hold it.
    check::releasing(self);
    detail::release_mutex(handle);
}

// The state pair of a condition wait keeps the hold across the wait.
void relock_kernel_mutex(const void* self, HANDLE handle)
{
    // A named local, so that it lives until the wait is over; an unnamed temporary would be gone
    // before the wait began.
    const check::reacquisition retake(self);
    detail::wait_for(handle);
}

bool try_kernel_mutex(const void* self, HANDLE handle)
{
    // An interval of 0 never blocks: WAIT_TIMEOUT gives false, but WAIT_ABANDONED gives true, as
    // the caller then owns the mutex.
    return check::acquire_checked(self, check::kind::plain, check::attempt::trying,
                                  [=] { return detail::acquired(detail::wait_at_most(handle, 0)); });
}

} // namespace

mutex::mutex()
    : m_section(detail::create_critical_section())
{
}

mutex::~mutex()
{
    check::destroying(this);
    detail::destroy_critical_section(m_section);
}

void mutex::do_lock()
{
    check::acquire_checked(this, check::kind::plain, check::attempt::blocking, [this] {
        EnterCriticalSection(m_section);
        // EnterCriticalSection returns no value; coming back from it means the section is held.
        return true;
    });
}

void mutex::do_unlock()
{
    check::releasing(this);
    LeaveCriticalSection(m_section);
}

bool mutex::do_trylock()
{
    return check::acquire_checked(this, check::kind::plain, check::attempt::trying,
                                  [this] { return TryEnterCriticalSection(m_section) != FALSE; });
}

void mutex::do_lock(hold_state&)
{
    const check::reacquisition retake(this);
    EnterCriticalSection(m_section);
}

// There is no depth to save here, so the state stays untouched.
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
    check::destroying(this);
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
    check::destroying(this);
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
    // The deadline is a fixed point in time, so repeated waits inside acquire_until do not extend
    // it.
    return check::acquire_checked(this, check::kind::plain, check::attempt::timed,
                                  [&] { return detail::acquired(detail::acquire_until(m_handle, deadline)); });
}

} // namespace torqa

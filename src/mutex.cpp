#include <torqa/mutex.hpp>

#include "checked_calls.hpp"
#include "mutex_os.hpp"

#include <windows.h>

namespace torqa {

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
    detail::close_handle(m_handle);
}

void try_mutex::do_lock()
{
    detail::wait_for(m_handle);
}

void try_mutex::do_unlock()
{
    detail::release_mutex(m_handle);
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
    return detail::acquired(detail::wait_at_most(m_handle, 0));
}

timed_mutex::timed_mutex()
    : m_handle(detail::create_kernel_mutex())
{
}

timed_mutex::~timed_mutex()
{
    detail::close_handle(m_handle);
}

void timed_mutex::do_lock()
{
    detail::wait_for(m_handle);
}

void timed_mutex::do_unlock()
{
    detail::release_mutex(m_handle);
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
    return detail::acquired(detail::wait_at_most(m_handle, 0));
}

bool timed_mutex::do_timedlock(const xtime& deadline)
{
    return detail::acquired(detail::acquire_until(m_handle, deadline));
}

} // namespace torqa

#include <torqa/recursive_mutex.hpp>

#include "checked_calls.hpp"
#include "lock_check.hpp"
#include "mutex_os.hpp"

#include <windows.h>

namespace torqa {

namespace {

namespace check = detail::lock_check;

// How recursive_try_mutex and recursive_timed_mutex handle the depth. The
// kernel mutex is held once while owned; the depth counts the levels. `self`
// names the mutex to the lock checks, which see one hold for all levels.

// Counts the level that a wait ending in `res` gave the caller, and gives a
// nested acquisition of the kernel mutex straight back. An abandoned mutex
// starts afresh at one level: the depth its dead owner left is stale. A failed
// wait acquired nothing, so there is nothing to give back.
void enter(HANDLE handle, std::uint32_t& depth, DWORD res)
{
    if (res == WAIT_ABANDONED) {
        depth = 1;
    } else if (++depth > 1 && res == WAIT_OBJECT_0) {
        detail::release_mutex(handle);
    }
}

bool enter_if_acquired(HANDLE handle, std::uint32_t& depth, DWORD res)
{
    if (!detail::acquired(res)) {
        return false;
    }
    enter(handle, depth, res);
    return true;
}

// One attempt that never blocks, and which level it had.
check::level attempt_level(HANDLE handle, std::uint32_t& depth)
{
    if (!enter_if_acquired(handle, depth, detail::wait_at_most(handle, 0))) {
        return check::level::none;
    }
    return depth > 1 ? check::level::nested : check::level::first;
}

// A blocking acquisition enters whatever the wait's result; whether the
// kernel mutex was had is what the lock checks hold.
void lock_kernel_mutex(const void* self, HANDLE handle, std::uint32_t& depth)
{
    check::acquire_recursive(
        self, [&] { return attempt_level(handle, depth); },
        [&] {
            const DWORD res = detail::wait_for(handle);
            enter(handle, depth, res);
            return detail::acquired(res);
        });
}

bool try_kernel_mutex(const void* self, HANDLE handle, std::uint32_t& depth)
{
    return check::acquire_checked(
        self, check::kind::recursive, check::attempt::trying,
        [&] { return enter_if_acquired(handle, depth, detail::wait_at_most(handle, 0)); }, &depth);
}

void leave(const void* self, HANDLE handle, std::uint32_t& depth)
{
    if (--depth == 0) {
        check::releasing(self);
        detail::release_mutex(handle);
    }
}

void leave_all(HANDLE handle, std::uint32_t& depth, std::uint32_t& state)
{
    state = depth;
    depth = 0;
    detail::release_mutex(handle);
}

// The state pair of a condition wait keeps the hold across the wait.
void reenter(const void* self, HANDLE handle, std::uint32_t& depth, std::uint32_t state)
{
    const check::reacquisition retake(self);
    detail::wait_for(handle);
    depth = state;
}

// How recursive_mutex counts a level it has just entered: the critical
// section is entered once while owned, so a nested entry is given back.
void count_level(CRITICAL_SECTION* section, std::uint32_t& depth)
{
    if (++depth > 1) {
        LeaveCriticalSection(section);
    }
}

} // namespace

recursive_mutex::recursive_mutex()
    : m_section(detail::create_critical_section())
    , m_depth(0)
{
}

recursive_mutex::~recursive_mutex()
{
    check::destroying(this);
    detail::destroy_critical_section(m_section);
}

void recursive_mutex::do_lock()
{
    check::acquire_recursive(
        this,
        [this] {
            if (!TryEnterCriticalSection(m_section)) {
                return check::level::none;
            }
            count_level(m_section, m_depth);
            return m_depth > 1 ? check::level::nested : check::level::first;
        },
        [this] {
            EnterCriticalSection(m_section);
            count_level(m_section, m_depth);
            return true;
        });
}

void recursive_mutex::do_unlock()
{
    if (--m_depth == 0) {
        check::releasing(this);
        LeaveCriticalSection(m_section);
    }
}

bool recursive_mutex::do_trylock()
{
    return check::acquire_checked(
        this, check::kind::recursive, check::attempt::trying,
        [this] {
            if (TryEnterCriticalSection(m_section) == FALSE) {
                return false;
            }
            count_level(m_section, m_depth);
            return true;
        },
        &m_depth);
}

void recursive_mutex::do_lock(hold_state& state) // cppcheck-suppress constParameter ; the lock protocol's form
{
    const check::reacquisition retake(this);
    EnterCriticalSection(m_section);
    m_depth = state;
}

void recursive_mutex::do_unlock(hold_state& state)
{
    state = m_depth;
    m_depth = 0;
    LeaveCriticalSection(m_section);
}

recursive_try_mutex::recursive_try_mutex()
    : m_handle(detail::create_kernel_mutex())
    , m_depth(0)
{
}

recursive_try_mutex::~recursive_try_mutex()
{
    check::destroying(this);
    detail::close_handle(m_handle);
}

void recursive_try_mutex::do_lock()
{
    lock_kernel_mutex(this, m_handle, m_depth);
}

void recursive_try_mutex::do_unlock()
{
    leave(this, m_handle, m_depth);
}

void recursive_try_mutex::do_lock(hold_state& state) // cppcheck-suppress constParameter ; the lock protocol's form
{
    reenter(this, m_handle, m_depth, state);
}

void recursive_try_mutex::do_unlock(hold_state& state)
{
    leave_all(m_handle, m_depth, state);
}

bool recursive_try_mutex::do_trylock()
{
    return try_kernel_mutex(this, m_handle, m_depth);
}

recursive_timed_mutex::recursive_timed_mutex()
    : m_handle(detail::create_kernel_mutex())
    , m_depth(0)
{
}

recursive_timed_mutex::~recursive_timed_mutex()
{
    check::destroying(this);
    detail::close_handle(m_handle);
}

void recursive_timed_mutex::do_lock()
{
    lock_kernel_mutex(this, m_handle, m_depth);
}

void recursive_timed_mutex::do_unlock()
{
    leave(this, m_handle, m_depth);
}

void recursive_timed_mutex::do_lock(hold_state& state) // cppcheck-suppress constParameter ; the lock protocol's form
{
    reenter(this, m_handle, m_depth, state);
}

void recursive_timed_mutex::do_unlock(hold_state& state)
{
    leave_all(m_handle, m_depth, state);
}

bool recursive_timed_mutex::do_trylock()
{
    return try_kernel_mutex(this, m_handle, m_depth);
}

bool recursive_timed_mutex::do_timedlock(const xtime& deadline)
{
    return check::acquire_checked(
        this, check::kind::recursive, check::attempt::timed,
        [&] { return enter_if_acquired(m_handle, m_depth, detail::acquire_until(m_handle, deadline)); }, &m_depth);
}

} // namespace torqa

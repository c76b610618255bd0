/// @file
/// The non-recursive mutexes: `mutex` (blocking only), `try_mutex` (also a
/// try-lock) and `timed_mutex` (also a lock until a deadline). None has
/// public lock operations: lock one through its `holder` (see lock.hpp).
///
/// A thread must not lock a non-recursive mutex that it already holds. A
/// mutex must be free, with no thread waiting for it, when it is destroyed.
///
/// The debug build checks how every mutex kind and holder is used (relocks,
/// destruction while in use, lock-order inversions): see @ref lock_checks.
/// Which kind to use for what, and what each costs: see
/// @ref choosing_a_mutex.
#ifndef TORQA_MUTEX_HPP
#define TORQA_MUTEX_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/lock.hpp>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {

/// Blocking mutual exclusion between the threads of one process, on a
/// critical section. The kind the library uses itself.
/// Uncontended lock and release: no kernel call, about 1.3 times a critical
/// section (i686; 1.0 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::mutex::holder h(m); // blocks until m is held
class TORQA_API mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: lock_holder<mutex>.
    using holder = lock_holder<mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;

    /// A free mutex. Throws thread_resource_error if the critical section's
    /// storage cannot be had.
    mutex();
    ~mutex();

    /// Names this mutex in the debug build's lock-check reports; `name` is
    /// copied (its first 31 bytes). Does nothing in code built with NDEBUG.
    /// Never throws.
    void set_debug_name(const char* name) noexcept { detail::debug_name(this, name); }

private:
    friend class lock_access;

    void do_lock();
    void do_unlock();
    void do_lock(hold_state& state);
    void do_unlock(hold_state& state);

    _RTL_CRITICAL_SECTION* m_section;
};

/// A mutex that can also be tried without blocking, on an unnamed kernel
/// mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,600 times a
/// critical section (i686; 9,700 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::try_mutex::holder h(m, torqa::no_wait); // one attempt
///     if (h) { ... }
class TORQA_API try_mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: try_lock_holder<try_mutex>.
    using holder = try_lock_holder<try_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    try_mutex();
    ~try_mutex();

    /// Names this mutex in the debug build's lock-check reports; `name` is
    /// copied (its first 31 bytes). Does nothing in code built with NDEBUG.
    /// Never throws.
    void set_debug_name(const char* name) noexcept { detail::debug_name(this, name); }

private:
    friend class lock_access;

    void do_lock();
    void do_unlock();
    void do_lock(hold_state& state);
    void do_unlock(hold_state& state);
    bool do_trylock();

    void* m_handle;
};

/// A mutex that can also be tried, or locked until an absolute deadline, on
/// an unnamed kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 2,800 times a
/// critical section (i686; 9,600 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::timed_mutex::holder h(m, deadline); // gives up at deadline
///     if (h) { ... }
class TORQA_API timed_mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: timed_lock_holder<timed_mutex>.
    using holder = timed_lock_holder<timed_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    timed_mutex();
    ~timed_mutex();

    /// Names this mutex in the debug build's lock-check reports; `name` is
    /// copied (its first 31 bytes). Does nothing in code built with NDEBUG.
    /// Never throws.
    void set_debug_name(const char* name) noexcept { detail::debug_name(this, name); }

private:
    friend class lock_access;

    void do_lock();
    void do_unlock();
    void do_lock(hold_state& state);
    void do_unlock(hold_state& state);
    bool do_trylock();
    bool do_timedlock(const xtime& deadline);

    void* m_handle;
};

} // namespace torqa

#endif

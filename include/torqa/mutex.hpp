/// @file
/// The non-recursive mutexes: `mutex` (blocking only), `try_mutex` (also a
/// try-lock) and `timed_mutex` (also a lock until a deadline). Lock one
/// through its `holder` (see lock.hpp), or directly by its own `lock()`,
/// `try_lock()` and `unlock()` (and the timed kind's `try_lock_for()` and
/// `try_lock_until()`), which the standard's lock tools use:
///
///     std::scoped_lock both(m, tm);     // both held, without deadlock
///
/// Direct and holder locks are the same operations: they can be mixed on one
/// mutex, and the debug build's lock checks see both alike.
///
/// What each operation costs: `mutex` is a critical section, so a lock, try
/// or release that finds it free stays in the calling process (about as
/// cheap as `std::mutex`). `try_mutex` and `timed_mutex` are kernel mutexes:
/// every lock, try and release makes a kernel call, free or not. Prefer
/// `mutex` unless a lock must wait with a deadline.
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

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/detail/std_locks.hpp>
#include <torqa/lock.hpp>
#include <torqa/lockable.hpp>
#include <torqa/xtime.hpp>

#include <chrono>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {

/// Blocking mutual exclusion between the threads of one process, on a
/// critical section. The kind the library uses itself.
/// Uncontended lock and release: no kernel call, about 1.3 times a critical
/// section (i686; 1.0 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::mutex::holder h(m); // blocks until m is held
class mutex : public lockable<mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: lock_holder<mutex>.
    using holder = lock_holder<mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;
    /// What native_handle() gives: the critical section.
    using native_handle_type = _RTL_CRITICAL_SECTION*;

    /// A free mutex. Throws thread_resource_error if the critical section's
    /// storage cannot be had.
    TORQA_API mutex();
    TORQA_API ~mutex();

    /// The OS object behind this mutex: its critical section. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold and its lock checks, and is undefined. Never throws.
    native_handle_type native_handle() noexcept { return m_section; }

private:
    friend class lock_access;

    TORQA_API void do_lock();
    TORQA_API void do_unlock();
    TORQA_API void do_lock(hold_state& state);
    TORQA_API void do_unlock(hold_state& state);
    TORQA_API bool do_trylock();

    _RTL_CRITICAL_SECTION* m_section;
};

/// A mutex that can also be tried without blocking, on an unnamed kernel
/// mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,600 times a
/// critical section (i686; 9,700 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::try_mutex::holder h(m, torqa::no_wait); // one attempt
///     if (h) { ... }
class try_mutex : public lockable<try_mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: try_lock_holder<try_mutex>.
    using holder = try_lock_holder<try_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;
    /// What native_handle() gives: the kernel mutex handle.
    using native_handle_type = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    TORQA_API try_mutex();
    TORQA_API ~try_mutex();

    /// The OS object behind this mutex: its kernel mutex handle. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold and its lock checks, and is undefined. Never throws.
    native_handle_type native_handle() noexcept { return m_handle; }

private:
    friend class lock_access;

    TORQA_API void do_lock();
    TORQA_API void do_unlock();
    TORQA_API void do_lock(hold_state& state);
    TORQA_API void do_unlock(hold_state& state);
    TORQA_API bool do_trylock();

    void* m_handle;
};

/// A mutex that can also be tried, or locked until an absolute deadline, on
/// an unnamed kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 2,800 times a
/// critical section (i686; 9,600 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::timed_mutex::holder h(m, deadline); // gives up at deadline
///     if (h) { ... }
class timed_mutex : public timed_lockable<timed_mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: timed_lock_holder<timed_mutex>.
    using holder = timed_lock_holder<timed_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;
    /// What native_handle() gives: the kernel mutex handle.
    using native_handle_type = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    TORQA_API timed_mutex();
    TORQA_API ~timed_mutex();

    /// The OS object behind this mutex: its kernel mutex handle. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold and its lock checks, and is undefined. Never throws.
    native_handle_type native_handle() noexcept { return m_handle; }

private:
    friend class lock_access;

    TORQA_API void do_lock();
    TORQA_API void do_unlock();
    TORQA_API void do_lock(hold_state& state);
    TORQA_API void do_unlock(hold_state& state);
    TORQA_API bool do_trylock();
    TORQA_API bool do_timedlock(const xtime& deadline);

    void* m_handle;
};

} // namespace torqa

TORQA_STD_LOCKS(torqa::mutex)
TORQA_STD_LOCKS(torqa::try_mutex)
TORQA_STD_LOCKS(torqa::timed_mutex)

#endif

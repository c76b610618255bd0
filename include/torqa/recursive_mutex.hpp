/// @file
/// The recursive mutexes: `recursive_mutex` (blocking only),
/// `recursive_try_mutex` (also a try-lock) and `recursive_timed_mutex` (also
/// a lock until a deadline). The thread that holds one may lock it again any
/// number of times; it is free for other threads after as many releases.
/// Lock one through its `holder` (see lock.hpp), or directly by its own
/// `lock()`, `try_lock()` and `unlock()` (and the timed kind's
/// `try_lock_for()` and `try_lock_until()`), which the standard's lock tools
/// use; the two can be mixed on one mutex. Each holder and each direct lock
/// takes one level; a try or timed acquisition by the thread that holds the
/// mutex already succeeds at once, even with a past deadline.
///
/// What each operation costs: `recursive_mutex` is a critical section, so a
/// lock, try or release that finds it free, or held by the caller, stays in
/// the calling process. `recursive_try_mutex` and `recursive_timed_mutex`
/// are kernel mutexes: every lock and try makes a kernel call (a further
/// level two), and so does the release of the last level. Prefer
/// `recursive_mutex` unless a lock must wait with a deadline.
///
/// Only the holding thread releases a level, never more levels than it took;
/// nesting deeper than 4,294,967,295 levels is undefined. A mutex must be
/// free, with no thread waiting for it, when it is destroyed.
///
/// The debug build's lock checks take part for these kinds too, a further
/// level by the holding thread being no relock: see @ref lock_checks.
#ifndef TORQA_RECURSIVE_MUTEX_HPP
#define TORQA_RECURSIVE_MUTEX_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/detail/std_locks.hpp>
#include <torqa/lock.hpp>
#include <torqa/lockable.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {

/// Recursive blocking mutual exclusion, on a critical section.
/// Uncontended lock and release: no kernel call, about 1.3 times a critical
/// section (i686; 1.2 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_mutex::holder h(m); // blocks unless this thread holds m
class recursive_mutex : public lockable<recursive_mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: lock_holder<recursive_mutex>.
    using holder = lock_holder<recursive_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;
    /// What native_handle() gives: the critical section.
    using native_handle_type = _RTL_CRITICAL_SECTION*;

    /// A free mutex. Throws thread_resource_error if the critical section's
    /// storage cannot be had.
    TORQA_API recursive_mutex();
    TORQA_API ~recursive_mutex();

    /// The OS object behind this mutex: its critical section. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold (and the recursion depth) and its lock checks, and is undefined. Never throws.
    native_handle_type native_handle() noexcept { return m_section; }

private:
    friend class lock_access;

    TORQA_API void do_lock();
    TORQA_API void do_unlock();
    TORQA_API void do_lock(hold_state& state);
    TORQA_API void do_unlock(hold_state& state);
    TORQA_API bool do_trylock();

    _RTL_CRITICAL_SECTION* m_section;
    std::uint32_t m_depth;
};

/// A recursive mutex that can also be tried without blocking, on an unnamed
/// kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,800 times a
/// critical section (i686; 9,400 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_try_mutex::holder h(m, torqa::no_wait); // one attempt
///     if (h) { ... }
class recursive_try_mutex : public lockable<recursive_try_mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: try_lock_holder<recursive_try_mutex>.
    using holder = try_lock_holder<recursive_try_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;
    /// What native_handle() gives: the kernel mutex handle.
    using native_handle_type = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    TORQA_API recursive_try_mutex();
    TORQA_API ~recursive_try_mutex();

    /// The OS object behind this mutex: its kernel mutex handle. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold (and the recursion depth) and its lock checks, and is undefined. Never throws.
    native_handle_type native_handle() noexcept { return m_handle; }

private:
    friend class lock_access;

    TORQA_API void do_lock();
    TORQA_API void do_unlock();
    TORQA_API void do_lock(hold_state& state);
    TORQA_API void do_unlock(hold_state& state);
    TORQA_API bool do_trylock();

    void* m_handle;
    std::uint32_t m_depth;
};

/// A recursive mutex that can also be tried, or locked until an absolute
/// deadline, on an unnamed kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,000 times a
/// critical section (i686; 9,700 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_timed_mutex::holder h(m, deadline); // gives up at deadline
///     if (h) { ... }
class recursive_timed_mutex : public timed_lockable<recursive_timed_mutex>, private detail::noncopyable {
public:
    /// The holder that locks this kind: timed_lock_holder<recursive_timed_mutex>.
    using holder = timed_lock_holder<recursive_timed_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;
    /// What native_handle() gives: the kernel mutex handle.
    using native_handle_type = void*;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    TORQA_API recursive_timed_mutex();
    TORQA_API ~recursive_timed_mutex();

    /// The OS object behind this mutex: its kernel mutex handle. For inspection only
    /// (a debugger's view, a wait chain's report): locking or releasing it
    /// directly goes around the library, which keeps its own record of the
    /// hold (and the recursion depth) and its lock checks, and is undefined. Never throws.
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
    std::uint32_t m_depth;
};

} // namespace torqa

TORQA_STD_LOCKS(torqa::recursive_mutex)
TORQA_STD_LOCKS(torqa::recursive_try_mutex)
TORQA_STD_LOCKS(torqa::recursive_timed_mutex)

#endif

/// @file
/// The recursive mutexes: `recursive_mutex` (blocking only),
/// `recursive_try_mutex` (also a try-lock) and `recursive_timed_mutex` (also
/// a lock until a deadline). The thread that holds one may lock it again any
/// number of times; it is free for other threads after as many releases.
/// None has public lock operations: lock one through its `holder` (see
/// lock.hpp). Each holder takes one level; a try or timed acquisition by the
/// thread that holds the mutex already succeeds at once, even with a past
/// deadline.
///
/// Only the holding thread releases a level, never more levels than it took;
/// nesting deeper than 4,294,967,295 levels is undefined. A mutex must be
/// free, with no thread waiting for it, when it is destroyed.
///
/// The debug build's lock checks take part for these kinds too, a further
/// level by the holding thread being no relock: see @ref lock_checks.
#ifndef TORQA_RECURSIVE_MUTEX_HPP
#define TORQA_RECURSIVE_MUTEX_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/lock.hpp>

#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {

/// Recursive blocking mutual exclusion, on a critical section.
/// Uncontended lock and release: no kernel call, about 1.3 times a critical
/// section (i686; 1.2 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_mutex::holder h(m); // blocks unless this thread holds m
class TORQA_API recursive_mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: lock_holder<recursive_mutex>.
    using holder = lock_holder<recursive_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;

    /// A free mutex. Throws thread_resource_error if the critical section's
    /// storage cannot be had.
    recursive_mutex();
    ~recursive_mutex();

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
    std::uint32_t m_depth;
};

/// A recursive mutex that can also be tried without blocking, on an unnamed
/// kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,800 times a
/// critical section (i686; 9,400 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_try_mutex::holder h(m, torqa::no_wait); // one attempt
///     if (h) { ... }
class TORQA_API recursive_try_mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: try_lock_holder<recursive_try_mutex>.
    using holder = try_lock_holder<recursive_try_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    recursive_try_mutex();
    ~recursive_try_mutex();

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
    std::uint32_t m_depth;
};

/// A recursive mutex that can also be tried, or locked until an absolute
/// deadline, on an unnamed kernel mutex.
/// Uncontended lock and release: 2 kernel calls, about 3,000 times a
/// critical section (i686; 9,700 on x86_64). Lock checks: @ref lock_checks.
///
///     torqa::recursive_timed_mutex::holder h(m, deadline); // gives up at deadline
///     if (h) { ... }
class TORQA_API recursive_timed_mutex : private detail::noncopyable {
public:
    /// The holder that locks this kind: timed_lock_holder<recursive_timed_mutex>.
    using holder = timed_lock_holder<recursive_timed_mutex>;
    /// The recursion depth that a condition wait keeps across the wait.
    using hold_state = std::uint32_t;

    /// A free mutex. Throws thread_resource_error if the kernel mutex cannot
    /// be created.
    recursive_timed_mutex();
    ~recursive_timed_mutex();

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
    std::uint32_t m_depth;
};

} // namespace torqa

#endif

/// @file
/// The non-recursive mutexes: `mutex` (blocking only), `try_mutex` (also a
/// try-lock) and `timed_mutex` (also a lock until a deadline). None has
/// public lock operations: lock one through its `holder` (see lock.hpp).
///
/// A thread must not lock a non-recursive mutex that it already holds. A
/// mutex must be free, with no thread waiting for it, when it is destroyed.
///
/// Lock checks of the debug build (torqad.dll; the release torqa.dll carries
/// none of them). By default each finding is reported through the run time's
/// assertion report (`_assert`, naming the application's file and line where
/// it has them), which in a console program prints the text and stops the
/// program, as the last thing it prints; TORQA_LOCK_CHECKS=log or a handler
/// can let it go on (see lock_checks.hpp). Where it goes on, the operation
/// goes on as it would have, and nothing is thrown.
/// - "relock: thread T locks non-recursive mutex M, which it holds already":
///   a blocking, try or timed lock of a mutex, try_mutex or timed_mutex by
///   its holder, reported before the OS object is taken a second time (it is
///   taken all the same and needs two releases).
/// - "destroyed while held: mutex M, held by thread T" and "destroyed while
///   awaited: mutex M, awaited by thread T": a mutex of any kind destroyed
///   while a thread holds it (a condition wait through it included) or is
///   blocked in a lock of it.
/// - "lock order inversion: thread T takes mutex M while holding H, against
///   the order on record: ...": a blocking lock that would close a cycle in
///   the process-wide record of acquisition orders ("B was taken while A was
///   held"), whether or not the threads are deadlocked at that moment. After
///   the colon come the recorded orders that lead from M back to H, each as
///   "X taken while holding Y by thread U"; a cycle of more than ten shows
///   its first ten and "...". Each new order is reported once.
///
/// Each report's first line is as above; one line follows for every
/// acquisition it cites ("thread T takes M", "took M", and for each recorded
/// order "took X" and "then took Y"), with the file and line of the code that
/// made it (code built without NDEBUG) and its return addresses as module and
/// address. Mutexes are named by their address and by the name given with
/// set_debug_name(), threads by their id and by the name given with
/// thread::set_name(). A try or timed lock that succeeds is held like any
/// other and records its orders, but is never reported as an inversion, since
/// it gives up instead of deadlocking; for the same reason an order that only
/// such locks made closes no cycle, so a back-off from the other order stays
/// silent. A further level of a recursive kind never blocks and adds nothing,
/// even where the record does not list the mutex. A condition wait keeps its
/// hold throughout, so its re-take is never a relock; but the re-take blocks
/// while the mutexes taken after the waited one are held, and is checked
/// against them like a blocking lock. A lock taken after the library has seen
/// its thread end (from a thread_local destructor) is not checked. A
/// destroyed mutex leaves the record, so a mutex later made at its address
/// starts afresh. The checks cost a few thread-local lookups and a walk of
/// the return addresses per lock, a lookup per release, and a process-wide
/// lock of the checker only where another mutex is held or a mutex is
/// destroyed; the work of a nested lock grows with the mutexes held and the
/// orders reachable from the one taken. The record is bounded: 40 mutexes
/// held at once per thread, 4096 mutexes that take part in an order, and
/// 16384 orders; beyond these bounds the checks see less, and report nothing
/// they cannot know.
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

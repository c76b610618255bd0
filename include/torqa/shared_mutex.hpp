/// @file
/// The reader-writer mutexes: `shared_mutex` (blocking and try forms) and
/// `shared_timed_mutex` (also the timed forms). Either is held exclusively by
/// one thread (a writer), or shared by any number of threads (readers).
///
///     torqa::shared_mutex m;
///     { torqa::shared_mutex::shared_holder r(m); ... } // read, with other readers
///     { torqa::shared_mutex::holder w(m); ... }        // write, alone
///
/// Both have the standard's members (`lock`, `try_lock`, `unlock`,
/// `lock_shared`, `try_lock_shared`, `unlock_shared`, and for the timed kind
/// `try_lock_for`, `try_lock_until`, `try_lock_shared_for`,
/// `try_lock_shared_until`), so `std::unique_lock`, `std::shared_lock` and
/// `std::lock_guard` work over them; a `condition` waits through the
/// exclusive `holder` as through any other kind's.
///
/// Fairness is phase-fair: reads and writes take turns. A reader that asks
/// while a writer holds or waits queues behind that writer; when a writer
/// releases, every reader then queued is admitted together, before any
/// further writer; when the last reader of a read phase releases, one queued
/// writer is admitted. So a stream of readers cannot keep a writer out
/// longer than the read phase already running, and a stream of writers
/// cannot keep readers out longer than one write. The try forms never queue:
/// they succeed only where a lock that asks now would be admitted at once.
/// A thread waits, in all of this, from the moment it queues: one that finds
/// the mutex held first spins for a moment (tens of microseconds at most, no
/// kernel call), and while it spins, a thread that asks, by a try form or a
/// blocking lock, gets in as if nobody waited: a reader, say, while a writer
/// spins behind other readers.
///
/// A thread must not lock either kind again, shared or exclusively, while it
/// holds it either way: that is a self-deadlock (a shared re-lock deadlocks
/// as soon as a writer queues between the two). Only the holder releases,
/// and only the way it holds. The mutex must be free, with no thread waiting
/// for it, when it is destroyed.
///
/// The debug build's lock checks (@ref lock_checks) know these kinds: a lock of
/// either kind by a thread that holds the mutex either way is reported as a
/// relock, and a mutex destroyed while held (shared or exclusively) or
/// awaited is reported. Shared holds take part in the order graph with their
/// mode: an order is a deadlock only if, at every mutex of its cycle, the
/// hold and the take it joins are not both shared, since readers never wait
/// for readers. So a reader/writer inversion is reported and one between
/// readers only is not. A cycle that readers close at some mutex still
/// deadlocks if a writer queues there at the same moment, which the checks
/// cannot see: keep one order regardless.
#ifndef TORQA_SHARED_MUTEX_HPP
#define TORQA_SHARED_MUTEX_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/detail/std_locks.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/lock.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/xtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {
namespace detail {

/// The reader-writer lock behind both kinds. One interlocked word holds the
/// writer bit, a bit that says threads are queued, and the reader count: a
/// lock or release that finds nobody queued is one interlocked operation.
/// Otherwise the caller spins a moment, then takes the core's gate (a
/// critical section), and queued threads block on kernel semaphores created
/// at construction (writers on one, readers on two in turn); a release admits
/// the next phase under the gate and hands each admitted thread its semaphore
/// unit, so a woken thread holds the lock already. It is the first member of
/// its mutex and has no base, so that it is at the mutex's own address, which
/// the lock checks name.
class shared_core {
public:
    /// A free lock. Throws thread_resource_error, having released what it
    /// made, if the semaphores or the gate cannot be had.
    TORQA_API shared_core();
    /// Undefined while held or awaited.
    TORQA_API ~shared_core();
    shared_core(const shared_core&) = delete;
    shared_core& operator=(const shared_core&) = delete;

    TORQA_API void lock();
    TORQA_API bool try_lock();
    TORQA_API bool lock_until(const xtime& deadline);
    TORQA_API void unlock();
    TORQA_API void lock_shared();
    TORQA_API bool try_lock_shared();
    TORQA_API bool lock_shared_until(const xtime& deadline);
    TORQA_API void unlock_shared();
    /// lock_until() and lock_shared_until() without limit when `deadline` is
    /// null, and until a stop is requested on `token`.
    TORQA_API bool lock_unless_stopped(const xtime* deadline, const stop_token& token);
    TORQA_API bool lock_shared_unless_stopped(const xtime* deadline, const stop_token& token);
    /// The exclusive release and re-take of a condition wait: the hold stays
    /// on the lock checks' record throughout.
    TORQA_API void unlock_for_wait();
    TORQA_API void relock_after_wait();

private:
    bool try_exclusive();
    bool try_shared();
    bool spin_exclusive(const xtime* deadline = nullptr);
    bool spin_shared(const xtime* deadline = nullptr);
    // `stop` is a stop request's event to give up on as on the deadline.
    bool wait_exclusive(const xtime* deadline, void* stop = nullptr);
    bool wait_shared(const xtime* deadline, void* stop = nullptr);
    bool block(std::size_t queue, const xtime* deadline, void* stop);
    void release_exclusive();
    void release_shared();
    std::uint32_t mark_queued();
    void admit_readers();
    void admit_writer();
    bool take_grant();
    void settle_queued();

    std::atomic<std::uint32_t> m_state;
    // Queued and not yet admitted; read and written under the gate only.
    std::uint32_t m_readers_queued;
    std::uint32_t m_writers_queued;
    // Of the queued writers, those still spinning before they block; and the
    // admissions handed to spinning writers, not yet taken.
    std::uint32_t m_writers_spinning;
    std::atomic<std::uint32_t> m_writer_grants;
    // The semaphore that readers queue on now, 0 or 1; under the gate only.
    std::uint32_t m_reader_turn;
    _RTL_CRITICAL_SECTION* m_gate;
    // Queued readers block on the first two in turn, a semaphore per
    // admission, queued writers on the third.
    void* m_semaphores[3];
};

} // namespace detail

/// The standard's members of both reader-writer kinds, written once, on
/// the lock they keep; each kind's page lists them as its own.
class shared_lockable {
public:
    /// Blocks until the calling thread holds the mutex exclusively.
    void lock(TORQA_SITE_ONLY)
    {
        TORQA_NOTE_SITE();
        m_core.lock();
    }
    /// Never blocks: true if the calling thread now holds it exclusively,
    /// false if any thread holds it or waits for it.
    bool try_lock(TORQA_SITE_ONLY)
    {
        TORQA_NOTE_SITE();
        return m_core.try_lock();
    }
    /// Releases the calling thread's exclusive hold.
    void unlock() { m_core.unlock(); }
    /// Blocks until the calling thread holds the mutex shared: while a
    /// writer holds it or is queued for it.
    void lock_shared(TORQA_SITE_ONLY)
    {
        TORQA_NOTE_SITE();
        m_core.lock_shared();
    }
    /// Never blocks: true if the calling thread now holds it shared, false
    /// if a writer holds it or is queued for it. A writer that has just
    /// asked spins a moment before it queues; a try meanwhile succeeds.
    bool try_lock_shared(TORQA_SITE_ONLY)
    {
        TORQA_NOTE_SITE();
        return m_core.try_lock_shared();
    }
    /// Releases the calling thread's shared hold.
    void unlock_shared() { m_core.unlock_shared(); }

    /// Names this mutex in the debug build's lock-check reports; `name` is
    /// copied (its first 31 bytes). Does nothing in code built with NDEBUG.
    /// Never throws.
    void set_debug_name(const char* name) noexcept { detail::debug_name(std::addressof(m_core), name); }

    /// Blocks until the calling thread holds the mutex exclusively (true) or
    /// a stop is requested on `token`'s state (false, holding nothing); a
    /// stop requested before makes one attempt that does not block. `Token`
    /// is torqa::stop_token, or std::stop_token under C++20 (see
    /// stop_token.hpp).
    template <class Token, stop_token_form<Token> = 0> bool lock(const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(nullptr, token, &detail::shared_core::lock_unless_stopped);
    }
    /// As lock(token), for a shared hold.
    template <class Token, stop_token_form<Token> = 0> bool lock_shared(const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(nullptr, token, &detail::shared_core::lock_shared_unless_stopped);
    }

protected:
    shared_lockable() = default;
    ~shared_lockable() = default;

    // The core's exclusive or shared lock with a token.
    using lock_form = bool (detail::shared_core::*)(const xtime* deadline, const stop_token& token);

    template <class Token> bool locked(const xtime* deadline, const Token& token, lock_form form)
    {
        return detail::with_stop_token(token, [&](const stop_token& t) { return (m_core.*form)(deadline, t); });
    }
    template <class Clock, class Duration, class Token>
    bool locked(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token, lock_form form)
    {
        return detail::with_stop_token(token, [&](const stop_token& t) {
            return detail::until_unless_stopped(deadline, t, [&](const xtime& x) { return (m_core.*form)(&x, t); });
        });
    }

    detail::shared_core m_core;
};

/// shared_lockable's members, and locks either way that give up at a
/// deadline.
class shared_timed_lockable : public shared_lockable {
public:
    /// Blocks until held exclusively (true) or the clock has reached the UTC
    /// `deadline` (false); a past deadline makes one attempt that does not
    /// block.
    bool try_lock_until(const xtime& deadline TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return m_core.lock_until(deadline);
    }
    /// As try_lock_until(xtime), to `deadline` on its own clock.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return detail::until(deadline,
                             [this TORQA_SITE_ARG](const xtime& t) { return try_lock_until(t TORQA_SITE_ARG); });
    }
    /// try_lock_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return try_lock_until(detail::steady_deadline(timeout) TORQA_SITE_ARG);
    }
    /// Blocks until held shared (true) or the clock has reached the UTC
    /// `deadline` (false); a past deadline makes one attempt that does not
    /// block.
    bool try_lock_shared_until(const xtime& deadline TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return m_core.lock_shared_until(deadline);
    }
    /// As try_lock_shared_until(xtime), to `deadline` on its own clock.
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return detail::until(deadline,
                             [this TORQA_SITE_ARG](const xtime& t) { return try_lock_shared_until(t TORQA_SITE_ARG); });
    }
    /// try_lock_shared_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return try_lock_shared_until(detail::steady_deadline(timeout) TORQA_SITE_ARG);
    }

    /// As try_lock_until(xtime), but also gives up (false) once a stop is
    /// requested on `token`'s state, as lock(token) does.
    template <class Token, stop_token_form<Token> = 0>
    bool try_lock_until(const xtime& deadline, const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(&deadline, token, &detail::shared_core::lock_unless_stopped);
    }
    /// As try_lock_until() to `deadline` on its own clock, but also gives up
    /// once a stop is requested on `token`'s state.
    template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(deadline, token, &detail::shared_core::lock_unless_stopped);
    }
    /// try_lock_until() with a token, to the time `timeout` from now on
    /// `steady_clock`.
    template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token TORQA_SITE)
    {
        return try_lock_until(detail::steady_deadline(timeout), token TORQA_SITE_ARG);
    }
    /// As try_lock_until(xtime) with a token, for a shared hold.
    template <class Token, stop_token_form<Token> = 0>
    bool try_lock_shared_until(const xtime& deadline, const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(&deadline, token, &detail::shared_core::lock_shared_unless_stopped);
    }
    /// As try_lock_until() with a token to `deadline` on its own clock, for a
    /// shared hold.
    template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return locked(deadline, token, &detail::shared_core::lock_shared_unless_stopped);
    }
    /// try_lock_shared_until() with a token, to the time `timeout` from now
    /// on `steady_clock`.
    template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token TORQA_SITE)
    {
        return try_lock_shared_until(detail::steady_deadline(timeout), token TORQA_SITE_ARG);
    }

protected:
    shared_timed_lockable() = default;
    ~shared_timed_lockable() = default;
};

/// Holds a reader-writer mutex of kind M shared for the lifetime of a scope,
/// on one thread; the shared counterpart of the kinds' `holder`. Every
/// operation is called by the thread that made the holder, and the mutex
/// must outlive the holder. The holder converts to a pointer that is non-null
/// exactly while it holds its mutex. It moves like the other holders (the
/// moved-from holder holds nothing and stays bound), and cannot be copied.
/// The timed forms exist for shared_timed_mutex only. A condition cannot wait
/// through a shared holder: it waits through the exclusive one.
template <class M> class shared_lock_holder : private detail::noncopyable {
    // A second argument that would silently convert to the bool.
    template <class T> using number_like = detail::refuse_lock_request<T>;

public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held shared.
    explicit shared_lock_holder(M& m, bool lock_now = true TORQA_SITE)
        : m_target(std::addressof(m))
        , m_held(false)
    {
        if (lock_now) {
            lock(TORQA_SITE_ARG_ONLY);
        }
    }
    /// Binds to `m` and makes one attempt(); test the holder for the result.
    shared_lock_holder(M& m, no_wait_t TORQA_SITE)
        : shared_lock_holder(m, false)
    {
        attempt(TORQA_SITE_ARG_ONLY);
    }
    /// Binds to `m` and calls lock_until(deadline); test the holder.
    shared_lock_holder(M& m, const xtime& deadline TORQA_SITE)
        : shared_lock_holder(m, false)
    {
        lock_until(deadline TORQA_SITE_ARG);
    }
    /// Binds to `m` and calls lock_until(deadline) on the deadline's clock.
    template <class Clock, class Duration>
    shared_lock_holder(M& m, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
        : shared_lock_holder(m, false)
    {
        lock_until(deadline TORQA_SITE_ARG);
    }
    /// Binds to `m` and calls lock_for(timeout); test the holder.
    template <class Rep, class Period>
    shared_lock_holder(M& m, const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
        : shared_lock_holder(m, false)
    {
        lock_for(timeout TORQA_SITE_ARG);
    }
    /// Refused: a second argument is a bool, no_wait or a deadline, not a
    /// number, pointer or enumerator that would convert to a bool.
    template <class T, number_like<T> = 0> shared_lock_holder(M& m, T&& lock_now) = delete;
    /// Binds to `m` without locking it, as `lock_now` false does. Never
    /// throws.
    shared_lock_holder(M& m, std::defer_lock_t) noexcept
        : m_target(std::addressof(m))
        , m_held(false)
    {
    }
    /// Binds to `m` and makes one attempt(), which never blocks; test the
    /// holder for the result.
    shared_lock_holder(M& m, std::try_to_lock_t TORQA_SITE)
        : shared_lock_holder(m, std::defer_lock)
    {
        attempt(TORQA_SITE_ARG_ONLY);
    }
    /// Binds to `m`, which the calling thread holds shared already (by a
    /// direct lock_shared() or try_lock_shared() of `m`, or a shared holder's
    /// release()), and takes over that hold, which the holder releases in its
    /// turn. Anything else is undefined. Never throws.
    shared_lock_holder(M& m, std::adopt_lock_t) noexcept
        : m_target(std::addressof(m))
        , m_held(true)
    {
    }

    /// Takes over `other`'s hold, if any; `other` holds nothing afterwards.
    shared_lock_holder(shared_lock_holder&& other) noexcept
        : detail::noncopyable()
        , m_target(other.m_target)
        , m_held(std::exchange(other.m_held, false))
    {
    }
    /// Releases this holder's hold, if any, then takes over `other`'s.
    /// Assigning a holder to itself changes nothing. Never throws.
    shared_lock_holder& operator=(shared_lock_holder&& other) noexcept
    {
        if (this != std::addressof(other)) {
            if (m_held) {
                m_target->unlock_shared();
            }
            m_target = other.m_target;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    /// Releases the mutex if this holder holds it.
    ~shared_lock_holder()
    {
        if (m_held) {
            m_target->unlock_shared();
        }
    }

    /// Blocks until the mutex is held shared. Throws lock_error, changing
    /// nothing, if this holder holds it already.
    void lock(TORQA_SITE_ONLY)
    {
        expect_free();
        m_target->lock_shared(TORQA_SITE_ARG_ONLY);
        m_held = true;
    }
    /// Releases the shared hold. Throws lock_error, changing nothing, if this
    /// holder does not hold it.
    void unlock()
    {
        if (!m_held) {
            throw lock_error();
        }
        m_target->unlock_shared();
        m_held = false;
    }
    /// Never blocks: true if the mutex is now held shared. Throws lock_error,
    /// changing nothing, if this holder holds it already.
    bool attempt(TORQA_SITE_ONLY)
    {
        expect_free();
        return m_held = m_target->try_lock_shared(TORQA_SITE_ARG_ONLY);
    }
    /// The same as attempt(): the standard's name.
    bool try_lock(TORQA_SITE_ONLY) { return attempt(TORQA_SITE_ARG_ONLY); }
    /// Blocks until held shared (true) or the clock has reached the UTC
    /// `deadline` (false); a past deadline makes one attempt that does not
    /// block. Throws lock_error, changing nothing, if this holder holds it.
    bool lock_until(const xtime& deadline TORQA_SITE)
    {
        expect_free();
        return m_held = m_target->try_lock_shared_until(deadline TORQA_SITE_ARG);
    }
    /// As lock_until(xtime), to `deadline` on its own clock; never false
    /// before it by `Clock`.
    template <class Clock, class Duration>
    bool lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        expect_free();
        return m_held = m_target->try_lock_shared_until(deadline TORQA_SITE_ARG);
    }
    /// lock_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool lock_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return lock_until(detail::steady_deadline(timeout) TORQA_SITE_ARG);
    }
    /// The same as lock_until(deadline): the standard's name.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return lock_until(deadline TORQA_SITE_ARG);
    }
    /// The same as lock_for(timeout): the standard's name.
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return lock_for(timeout TORQA_SITE_ARG);
    }

    /// This holder's address while it holds its mutex, null otherwise.
    operator const void*() const { return m_held ? this : nullptr; }
    /// Whether this holder holds its mutex. Never throws.
    bool owns_lock() const noexcept { return m_held; }
    /// The mutex this holder is bound to; never null. Never throws.
    M* mutex() const noexcept { return m_target; }

    /// Gives up this holder's shared hold without releasing it: the calling
    /// thread goes on holding the mutex shared and must release it itself,
    /// by its unlock_shared() or an adopting shared holder. Returns the mutex.
    /// The holder stays bound to it and can lock it again. Never throws.
    M* release() noexcept
    {
        m_held = false;
        return m_target;
    }

    /// Exchanges the mutexes and holds of two shared holders of one thread.
    /// Never throws.
    void swap(shared_lock_holder& other) noexcept
    {
        std::swap(m_target, other.m_target);
        std::swap(m_held, other.m_held);
    }

private:
    void expect_free() const
    {
        if (m_held) {
            throw lock_error();
        }
    }

    M* m_target;
    bool m_held;
};

/// Exchanges two shared holders, as their swap() does. Never throws.
template <class M> void swap(shared_lock_holder<M>& a, shared_lock_holder<M>& b) noexcept
{
    a.swap(b);
}

/// A reader-writer mutex with blocking and try forms. An uncontended lock or
/// release, shared or exclusive, makes no kernel call; a thread that ends
/// while holding it leaves it held for ever.
/// Uncontended lock and release: no kernel call, one interlocked operation,
/// about 0.8 times a critical section (i686; 1.0 on x86_64). Lock checks:
/// @ref lock_checks.
///
///     torqa::shared_mutex::shared_holder r(m);          // blocks while a writer holds or waits
///     torqa::shared_mutex::holder w(m, torqa::no_wait); // one attempt
class shared_mutex : public shared_lockable, private detail::noncopyable {
public:
    /// The exclusive holder: try_lock_holder<shared_mutex>.
    using holder = try_lock_holder<shared_mutex>;
    /// The shared holder: shared_lock_holder<shared_mutex>.
    using shared_holder = shared_lock_holder<shared_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;

    /// A free mutex. Throws thread_resource_error if its semaphores or its
    /// gate cannot be had.
    shared_mutex() = default;
    /// Undefined while held or awaited.
    ~shared_mutex() = default;

private:
    friend class lock_access;

    void do_lock() { m_core.lock(); }
    void do_unlock() { m_core.unlock(); }
    void do_lock(hold_state&) { m_core.relock_after_wait(); }
    void do_unlock(hold_state&) { m_core.unlock_for_wait(); }
    bool do_trylock() { return m_core.try_lock(); }
};

/// A shared_mutex that can also be locked, either way, until a deadline of
/// any clock or an xtime. An uncontended lock or release, shared or
/// exclusive, makes no kernel call; a thread that ends while holding it
/// leaves it held for ever. A timed lock that gives up leaves the mutex as
/// if it had never asked, and never returns false before its deadline by the
/// caller's clock.
/// Uncontended lock and release: no kernel call, one interlocked operation,
/// about 0.8 times a critical section (i686; 1.0 on x86_64). Lock checks:
/// @ref lock_checks.
///
///     torqa::shared_timed_mutex::holder w(m, std::chrono::milliseconds(50));
///     if (w) { ... }
class shared_timed_mutex : public shared_timed_lockable, private detail::noncopyable {
public:
    /// The exclusive holder: timed_lock_holder<shared_timed_mutex>.
    using holder = timed_lock_holder<shared_timed_mutex>;
    /// The shared holder: shared_lock_holder<shared_timed_mutex>.
    using shared_holder = shared_lock_holder<shared_timed_mutex>;
    /// What a condition wait keeps across the wait; never read or written.
    using hold_state = void*;

    /// A free mutex. Throws thread_resource_error if its semaphores or its
    /// gate cannot be had.
    shared_timed_mutex() = default;
    /// Undefined while held or awaited.
    ~shared_timed_mutex() = default;

private:
    friend class lock_access;

    void do_lock() { m_core.lock(); }
    void do_unlock() { m_core.unlock(); }
    void do_lock(hold_state&) { m_core.relock_after_wait(); }
    void do_unlock(hold_state&) { m_core.unlock_for_wait(); }
    bool do_trylock() { return m_core.try_lock(); }
    bool do_timedlock(const xtime& deadline) { return m_core.lock_until(deadline); }
};

} // namespace torqa

TORQA_STD_SHARED_LOCKS(torqa::shared_mutex)
TORQA_STD_SHARED_LOCKS(torqa::shared_timed_mutex)

#endif

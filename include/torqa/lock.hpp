/// @file
/// The lock protocol shared by every mutex kind, and the holders through
/// which application code locks a mutex for the lifetime of a scope.
///
/// No mutex has public lock operations. Each kind names its natural holder
/// as a member alias, `M::holder`:
///
///     torqa::mutex m;
///     {
///         torqa::mutex::holder h(m); // blocks until m is held
///         ...
///     }                              // released here
///
/// The try kinds' holder (`try_lock_holder`) can also make a single attempt,
/// and the timed kinds' holder (`timed_lock_holder`) can also lock until an
/// absolute deadline, each in one line:
///
///     torqa::try_mutex::holder a(tm, torqa::no_wait);   // never blocks
///     torqa::timed_mutex::holder b(xm, deadline);       // gives up at deadline
///     if (a) { ... }                                   // true while held
#ifndef TORQA_LOCK_HPP
#define TORQA_LOCK_HPP

#include <torqa/detail/noncopyable.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/xtime.hpp>

namespace torqa {

class condition;

/// The only way to a mutex's private primitives: every mutex kind admits
/// this adaptor and nothing else. Used by the holders and by condition
/// waits; application code locks through a holder instead.
class lock_access {
public:
    lock_access() = delete;

    /// Blocks until the calling thread holds `m`.
    template <class M> static void lock(M& m) { m.do_lock(); }
    /// Releases one hold of `m` by the calling thread.
    template <class M> static void unlock(M& m) { m.do_unlock(); }
    /// Blocks until the calling thread holds `m` again as `state` describes;
    /// `state` is what the matching unlock(m, state) left.
    template <class M> static void lock(M& m, typename M::hold_state& state) { m.do_lock(state); }
    /// Releases `m` completely, whatever the recursion depth, and leaves in
    /// `state` what lock(m, state) needs to restore the same hold.
    template <class M> static void unlock(M& m, typename M::hold_state& state) { m.do_unlock(state); }
    /// Never blocks: true if the calling thread now holds `m`.
    template <class M> static bool trylock(M& m) { return m.do_trylock(); }
    /// True as soon as the calling thread holds `m`, false once the clock
    /// has reached `deadline` without it; a past deadline still makes one
    /// attempt that does not block.
    template <class M> static bool timedlock(M& m, const xtime& deadline) { return m.do_timedlock(deadline); }
};

/// Tag asking a try or timed holder for one attempt that never blocks.
struct no_wait_t {
    explicit no_wait_t() = default;
};
/// The no_wait_t value: `holder h(m, torqa::no_wait)` makes one attempt that
/// never blocks.
inline constexpr no_wait_t no_wait{};

/// Holds a mutex of kind M for the lifetime of a scope, on one thread.
///
/// Every holder operation is called by the thread that made the holder, and
/// the mutex must outlive the holder; anything else is undefined. The holder
/// converts to a pointer that is non-null exactly while it holds its mutex.
template <class M> class lock_holder : private detail::noncopyable {
public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit lock_holder(M& m, bool lock_now = true)
        : m_target(m)
        , m_held(false)
    {
        if (lock_now) {
            lock();
        }
    }

    /// Releases the mutex if this holder holds it.
    ~lock_holder()
    {
        if (m_held) {
            unlock();
        }
    }

    /// Blocks until the mutex is held. Throws lock_error, changing nothing,
    /// if this holder holds it already.
    void lock()
    {
        if (m_held) {
            throw lock_error();
        }
        lock_access::lock(m_target);
        m_held = true;
    }

    /// Releases the mutex. Throws lock_error, changing nothing, if this
    /// holder does not hold it.
    void unlock()
    {
        if (!m_held) {
            throw lock_error();
        }
        lock_access::unlock(m_target);
        m_held = false;
    }

    /// This holder's address while it holds its mutex, null otherwise.
    operator const void*() const { return m_held ? this : nullptr; }

protected:
    friend class condition;

    /// Turns a successful acquisition into a hold; for the derived holders.
    bool take(bool acquired)
    {
        m_held = acquired;
        return acquired;
    }
    /// Throws lock_error if this holder holds its mutex.
    void expect_free() const
    {
        if (m_held) {
            throw lock_error();
        }
    }

    /// The mutex this holder locks; bound at construction.
    M& m_target;
    /// True exactly while this holder holds m_target.
    bool m_held;
};

/// A lock_holder that can also acquire by a single attempt that never
/// blocks: for the kinds that have a try-lock (try_mutex, timed_mutex and
/// their recursive forms).
template <class M> class try_lock_holder : public lock_holder<M> {
public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit try_lock_holder(M& m, bool lock_now = true)
        : lock_holder<M>(m, lock_now)
    {
    }
    /// Binds to `m` and makes one attempt(); test the holder for the result.
    try_lock_holder(M& m, no_wait_t)
        : lock_holder<M>(m, false)
    {
        attempt();
    }

    /// Never blocks: true if the mutex is now held, false if another thread
    /// holds it. Throws lock_error, changing nothing, if this holder holds
    /// it already.
    bool attempt()
    {
        this->expect_free();
        return this->take(lock_access::trylock(this->m_target));
    }

private:
    friend class condition;
};

/// A try_lock_holder that can also lock until an absolute deadline: for
/// timed_mutex and recursive_timed_mutex.
template <class M> class timed_lock_holder : public try_lock_holder<M> {
public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit timed_lock_holder(M& m, bool lock_now = true)
        : try_lock_holder<M>(m, lock_now)
    {
    }
    /// Binds to `m` and makes one attempt(); test the holder for the result.
    timed_lock_holder(M& m, no_wait_t)
        : try_lock_holder<M>(m, no_wait)
    {
    }
    /// Binds to `m` and calls lock_until(deadline); test the holder for the
    /// result.
    timed_lock_holder(M& m, const xtime& deadline)
        : try_lock_holder<M>(m, false)
    {
        lock_until(deadline);
    }

    /// Blocks until the mutex is held (true) or the clock has reached the
    /// UTC `deadline` (false); a deadline already past still makes one
    /// attempt that does not block. Throws lock_error, changing nothing, if
    /// this holder holds the mutex already.
    bool lock_until(const xtime& deadline)
    {
        this->expect_free();
        return this->take(lock_access::timedlock(this->m_target, deadline));
    }

private:
    friend class condition;
};

} // namespace torqa

#endif

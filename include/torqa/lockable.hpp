/// @file
/// The standard's members of the exclusive mutex kinds (`lock`, `try_lock`,
/// `unlock`, the timed forms, `set_debug_name`), written once: each kind
/// derives from the forms it has, naming itself, and they reach its
/// primitives through lock_access, as holders do. Each kind's page lists
/// them as its own.
#ifndef TORQA_LOCKABLE_HPP
#define TORQA_LOCKABLE_HPP

#include <torqa/chrono.hpp>
#include <torqa/lock.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <memory>

namespace torqa {

/// The members of every exclusive kind M, which derives from it.
template <class M> class lockable {
public:
    /// Blocks until the calling thread holds this mutex. A recursive kind
    /// that the calling thread holds already takes one more level at once;
    /// locking a non-recursive kind again on the thread that holds it is
    /// undefined (a debug build reports it).
    void lock(TORQA_SITE_ONLY) { lock_access::lock(self() TORQA_SITE_ARG); }
    /// Never blocks: true if the calling thread now holds this mutex (one more
    /// level of a recursive kind that it held already), false if another
    /// thread holds it. Undefined on the thread that holds a non-recursive
    /// kind, as lock() is.
    bool try_lock(TORQA_SITE_ONLY) { return lock_access::trylock(self() TORQA_SITE_ARG); }
    /// Releases the calling thread's hold: one level of a recursive kind,
    /// which is free after as many releases as locks. Undefined unless the
    /// calling thread holds it.
    void unlock() { lock_access::unlock(self()); }

    /// Names this mutex in the debug build's lock-check reports; `name` is
    /// copied (its first 31 bytes). Does nothing in code built with NDEBUG.
    /// Never throws.
    void set_debug_name(const char* name) noexcept { detail::debug_name(std::addressof(self()), name); }

protected:
    lockable() = default;
    ~lockable() = default;

    M& self() noexcept { return static_cast<M&>(*this); }
};

/// The members of the timed exclusive kinds: lockable's, and locks that give
/// up at a deadline.
template <class M> class timed_lockable : public lockable<M> {
public:
    /// Blocks until the calling thread holds this mutex (true) or the clock
    /// has reached the UTC `deadline` (false); a deadline already past still
    /// makes one attempt that does not block.
    bool try_lock_until(const xtime& deadline TORQA_SITE)
    {
        return lock_access::timedlock(this->self(), deadline TORQA_SITE_ARG);
    }
    /// Blocks until the calling thread holds this mutex (true) or `Clock`
    /// has reached `deadline` (false); never false before it by `Clock`. A
    /// deadline already reached still makes one attempt that does not block.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return lock_access::timedlock(this->self(), deadline TORQA_SITE_ARG);
    }
    /// try_lock_until() the time `timeout` from now on `steady_clock`; a
    /// zero or negative timeout makes one attempt that does not block.
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return lock_access::timedlock(this->self(), detail::steady_deadline(timeout) TORQA_SITE_ARG);
    }

protected:
    timed_lockable() = default;
    ~timed_lockable() = default;
};

} // namespace torqa

#endif

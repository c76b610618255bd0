/// @file
/// The lock protocol shared by every mutex kind, and the holders through
/// which application code locks a mutex for the lifetime of a scope.
///
/// Every mutex kind is also locked directly, by its own `lock()`,
/// `unlock()` and `try_lock()` (and, for the timed kinds, `try_lock_for()`
/// and `try_lock_until()`), so the standard's lock tools take it as it is.
/// A holder is the library's own form: each kind names its natural holder as
/// a member alias, `M::holder`:
///
///     torqa::mutex m;
///     {
///         torqa::mutex::holder h(m); // blocks until m is held
///         ...
///     }                              // released here
///
/// The try kinds' holder (`try_lock_holder`) can also make a single attempt
/// in its constructor, and the timed kinds' holder (`timed_lock_holder`) can
/// also lock until an absolute deadline, each in one line:
///
///     torqa::try_mutex::holder a(tm, torqa::no_wait);   // never blocks
///     torqa::timed_mutex::holder b(xm, deadline);       // gives up at deadline
///     if (a) { ... }                                   // true while held
///
/// Holders have the standard's shape as well: every holder is Lockable
/// (`lock`, `unlock`, `try_lock`) and the timed kinds' holders are
/// TimedLockable (`try_lock_for`, `try_lock_until`); every holder has
/// `owns_lock()`, `mutex()`, `release()`, `swap()` and constructors taking
/// `std::defer_lock`, `std::try_to_lock` and `std::adopt_lock`. So a holder
/// made without locking works with `std::lock_guard`, `std::unique_lock`,
/// `std::lock`, `std::scoped_lock` and `std::condition_variable_any`, and
/// lock_all() locks holders of any kinds together without deadlock:
///
///     torqa::mutex::holder a(m1, std::defer_lock);
///     torqa::recursive_mutex::holder b(m2, std::defer_lock);
///     torqa::lock_all(a, b);                             // both held, no deadlock
///
/// A holder's second argument is a bool, one of the standard's tags
/// (`std::defer_lock`, `std::try_to_lock`, `std::adopt_lock`), torqa::no_wait
/// or a deadline (an xtime, a std::chrono time point or duration); a number,
/// a pointer or an enumerator is refused at compile time, since it would
/// silently convert to the bool. Holders move: the moved-from holder holds nothing.
///
/// Where NDEBUG is not defined, every constructor and member that locks also
/// takes a last argument, defaulted to the caller's file and line, which the
/// debug DLL's lock checks name in their reports (see lock_checks.hpp);
/// never pass it. Under NDEBUG it does not exist.
#ifndef TORQA_LOCK_HPP
#define TORQA_LOCK_HPP

#include <torqa/chrono.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace torqa {

class condition;

namespace detail {

// A second holder argument that is not a bool but would convert to one: a
// number, a pointer or an enumerator, refused by the holders' constructors.
template <class T>
using refuse_lock_request = std::enable_if_t<
    std::is_convertible_v<T, bool> && !std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, bool>, int>;

} // namespace detail

/// @cond internal
/// The only way to a mutex's private primitives: every mutex kind admits
/// this adaptor and nothing else. Used by the holders, by condition waits
/// and by the mutexes' own lock(), try_lock() and unlock(); application code
/// locks through those or through a holder.
class lock_access {
public:
    lock_access() = delete;

    /// Blocks until the calling thread holds `m`.
    template <class M> static void lock(M& m TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        m.do_lock();
    }
    /// Releases one hold of `m` by the calling thread.
    template <class M> static void unlock(M& m) { m.do_unlock(); }
    /// Blocks until the calling thread holds `m` again as `state` describes;
    /// `state` is what the matching unlock(m, state) left.
    template <class M> static void lock(M& m, typename M::hold_state& state TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        m.do_lock(state);
    }
    /// Releases `m` completely, whatever the recursion depth, and leaves in
    /// `state` what lock(m, state) needs to restore the same hold.
    template <class M> static void unlock(M& m, typename M::hold_state& state) { m.do_unlock(state); }
    /// Never blocks: true if the calling thread now holds `m`.
    template <class M> static bool trylock(M& m TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return m.do_trylock();
    }
    /// True as soon as the calling thread holds `m`, false once the clock
    /// has reached `deadline` without it; a past deadline still makes one
    /// attempt that does not block.
    template <class M> static bool timedlock(M& m, const xtime& deadline TORQA_SITE)
    {
        TORQA_NOTE_SITE();
        return m.do_timedlock(deadline);
    }
    /// timedlock() toward a deadline on any clock: never false before
    /// `Clock` has reached `deadline`.
    template <class M, class Clock, class Duration>
    static bool timedlock(M& m, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return detail::until(deadline, [&m TORQA_SITE_ARG](const xtime& t) {
            TORQA_NOTE_SITE();
            return m.do_timedlock(t);
        });
    }
};
/// @endcond

namespace detail {

// Whether M is one of torqa's mutex kinds, which all name what a condition
// wait keeps across the wait.
template <class M, class = void> struct is_torqa_mutex : std::false_type {
};
template <class M> struct is_torqa_mutex<M, std::void_t<typename M::hold_state>> : std::true_type {
};

} // namespace detail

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
///
/// A holder can be moved (constructed or assigned from another holder of the
/// same kind), so it can be returned from a function or kept in a
/// `std::optional`; the hold goes with it to the new holder, which must be
/// used on the same thread. The moved-from holder holds nothing and stays
/// bound to its mutex, so it can lock it again. Holders cannot be copied.
///
/// The debug build checks what holders lock: see @ref lock_checks.
template <class M> class lock_holder : private detail::noncopyable {
    // A second argument that would silently convert to the bool.
    template <class T> using number_like = detail::refuse_lock_request<T>;

public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit lock_holder(M& m, bool lock_now = true TORQA_SITE)
        : m_target(std::addressof(m))
        , m_held(false)
    {
        if (lock_now) {
            lock(TORQA_SITE_ARG_ONLY);
        }
    }
    /// Refused: a second argument is a bool, not a number, pointer or
    /// enumerator that would convert to one.
    template <class T, number_like<T> = 0> lock_holder(M& m, T&& lock_now) = delete;
    /// Binds to `m` without locking it, as `lock_now` false does. Never
    /// throws.
    lock_holder(M& m, std::defer_lock_t) noexcept
        : m_target(std::addressof(m))
        , m_held(false)
    {
    }
    /// Binds to `m` and makes one try_lock(), which never blocks; test the
    /// holder for the result.
    lock_holder(M& m, std::try_to_lock_t TORQA_SITE)
        : lock_holder(m, std::defer_lock)
    {
        try_lock(TORQA_SITE_ARG_ONLY);
    }
    /// Binds to `m`, which the calling thread has locked already (by a
    /// direct lock() or try_lock() of `m`, or a holder's release()), and
    /// takes over that hold, which the holder releases in its turn. Anything
    /// else is undefined. Never throws.
    lock_holder(M& m, std::adopt_lock_t) noexcept
        : m_target(std::addressof(m))
        , m_held(true)
    {
    }

    /// Takes over `other`'s hold, if any, and binds to its mutex; `other`
    /// holds nothing afterwards. Never throws.
    lock_holder(lock_holder&& other) noexcept
        : detail::noncopyable()
        , m_target(other.m_target)
        , m_held(std::exchange(other.m_held, false))
    {
    }

    /// Releases this holder's mutex if it holds it, then binds to `other`'s
    /// mutex and takes over its hold, if any; `other` holds nothing
    /// afterwards and stays bound to its own mutex. Assigning a holder to
    /// itself changes nothing. Never throws.
    lock_holder& operator=(lock_holder&& other) noexcept
    {
        if (this != std::addressof(other)) {
            if (m_held) {
                lock_access::unlock(*m_target);
            }
            m_target = other.m_target;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }

    /// Releases the mutex if this holder holds it.
    ~lock_holder()
    {
        if (m_held) {
            lock_access::unlock(*m_target);
        }
    }

    /// Blocks until the mutex is held. Throws lock_error, changing nothing,
    /// if this holder holds it already.
    void lock(TORQA_SITE_ONLY)
    {
        if (m_held) {
            throw lock_error();
        }
        lock_access::lock(*m_target TORQA_SITE_ARG);
        m_held = true;
    }

    /// Never blocks: true if the mutex is now held, false if another thread
    /// holds it (a recursive kind held by this thread takes one more level).
    /// Throws lock_error, changing nothing, if this holder holds it already.
    bool try_lock(TORQA_SITE_ONLY)
    {
        expect_free();
        return take(lock_access::trylock(*m_target TORQA_SITE_ARG));
    }

    /// Releases the mutex. Throws lock_error, changing nothing, if this
    /// holder does not hold it.
    void unlock()
    {
        if (!m_held) {
            throw lock_error();
        }
        lock_access::unlock(*m_target);
        m_held = false;
    }

    /// This holder's address while it holds its mutex, null otherwise.
    operator const void*() const { return m_held ? this : nullptr; }

    /// True exactly while this holder holds its mutex. Never throws.
    bool owns_lock() const noexcept { return m_held; }

    /// The mutex this holder is bound to; never null. Never throws.
    M* mutex() const noexcept { return m_target; }

    /// Gives up this holder's hold without releasing the mutex: the calling
    /// thread goes on holding it and must release it itself, by the mutex's
    /// unlock() or an adopting holder. Returns the mutex. Unlike
    /// `std::unique_lock`, the holder stays bound to it and can lock it
    /// again. Never throws.
    M* release() noexcept
    {
        m_held = false;
        return m_target;
    }

    /// Exchanges the mutexes and holds of two holders of one thread. Never
    /// throws.
    void swap(lock_holder& other) noexcept
    {
        std::swap(m_target, other.m_target);
        std::swap(m_held, other.m_held);
    }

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

    /// The mutex this holder locks: bound at construction, never null. A
    /// pointer where a reference would do, so that a move assignment can bind
    /// the holder to the moved holder's mutex; it takes the same room.
    M* m_target;
    /// True exactly while this holder holds m_target.
    bool m_held;
};

/// A lock_holder that can also be made by a single attempt that never
/// blocks (`no_wait`): for the kinds built for trying (try_mutex,
/// timed_mutex and their recursive forms). The debug build checks what
/// holders lock: see @ref lock_checks.
template <class M> class try_lock_holder : public lock_holder<M> {
    // A second argument that would silently convert to the bool.
    template <class T> using number_like = detail::refuse_lock_request<T>;

public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit try_lock_holder(M& m, bool lock_now = true TORQA_SITE)
        : lock_holder<M>(m, lock_now TORQA_SITE_ARG)
    {
    }
    /// Binds to `m` and makes one attempt(); test the holder for the result.
    try_lock_holder(M& m, no_wait_t TORQA_SITE)
        : lock_holder<M>(m, false)
    {
        attempt(TORQA_SITE_ARG_ONLY);
    }
    /// Refused: a second argument is a bool or no_wait, not a number,
    /// pointer or enumerator that would convert to a bool.
    template <class T, number_like<T> = 0> try_lock_holder(M& m, T&& lock_now) = delete;
    /// The constructors taking std::defer_lock, std::try_to_lock and
    /// std::adopt_lock, as lock_holder's.
    using lock_holder<M>::lock_holder;

    /// Takes over `other`'s hold, as lock_holder's move does. Never throws.
    try_lock_holder(try_lock_holder&& other) noexcept = default;
    /// Releases this holder's mutex if held, then takes over `other`'s, as
    /// lock_holder's move assignment does. Never throws.
    try_lock_holder& operator=(try_lock_holder&& other) noexcept = default;

    /// Never blocks: true if the mutex is now held, false if another thread
    /// holds it. Throws lock_error, changing nothing, if this holder holds
    /// it already.
    bool attempt(TORQA_SITE_ONLY) { return this->try_lock(TORQA_SITE_ARG_ONLY); }

private:
    friend class condition;
};

/// A try_lock_holder that can also lock until an absolute deadline: for
/// timed_mutex and recursive_timed_mutex. The debug build checks what
/// holders lock: see @ref lock_checks.
template <class M> class timed_lock_holder : public try_lock_holder<M> {
    // A second argument that would silently convert to the bool.
    template <class T> using number_like = detail::refuse_lock_request<T>;

public:
    /// The mutex kind this holder locks.
    using mutex_type = M;

    /// Binds to `m`; with `lock_now` true, blocks until `m` is held.
    explicit timed_lock_holder(M& m, bool lock_now = true TORQA_SITE)
        : try_lock_holder<M>(m, lock_now TORQA_SITE_ARG)
    {
    }
    /// Binds to `m` and makes one attempt(); test the holder for the result.
    timed_lock_holder(M& m, no_wait_t TORQA_SITE)
        : try_lock_holder<M>(m, no_wait TORQA_SITE_ARG)
    {
    }
    /// Binds to `m` and calls lock_until(deadline); test the holder for the
    /// result.
    timed_lock_holder(M& m, const xtime& deadline TORQA_SITE)
        : try_lock_holder<M>(m, false)
    {
        lock_until(deadline TORQA_SITE_ARG);
    }
    /// Binds to `m` and calls lock_until(deadline), on the deadline's own
    /// clock; test the holder for the result.
    template <class Clock, class Duration>
    timed_lock_holder(M& m, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
        : try_lock_holder<M>(m, false)
    {
        lock_until(deadline TORQA_SITE_ARG);
    }
    /// Binds to `m` and calls lock_for(timeout); test the holder for the
    /// result.
    template <class Rep, class Period>
    timed_lock_holder(M& m, const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
        : try_lock_holder<M>(m, false)
    {
        lock_for(timeout TORQA_SITE_ARG);
    }
    /// Refused: a second argument is a bool, no_wait or a deadline, not a
    /// number, pointer or enumerator that would convert to a bool.
    template <class T, number_like<T> = 0> timed_lock_holder(M& m, T&& lock_now) = delete;
    /// The constructors taking std::defer_lock, std::try_to_lock and
    /// std::adopt_lock, as lock_holder's.
    using try_lock_holder<M>::try_lock_holder;

    /// Takes over `other`'s hold, as lock_holder's move does. Never throws.
    timed_lock_holder(timed_lock_holder&& other) noexcept = default;
    /// Releases this holder's mutex if held, then takes over `other`'s, as
    /// lock_holder's move assignment does. Never throws.
    timed_lock_holder& operator=(timed_lock_holder&& other) noexcept = default;

    /// Blocks until the mutex is held (true) or the clock has reached the
    /// UTC `deadline` (false); a deadline already past still makes one
    /// attempt that does not block. Throws lock_error, changing nothing, if
    /// this holder holds the mutex already.
    bool lock_until(const xtime& deadline TORQA_SITE)
    {
        this->expect_free();
        return this->take(lock_access::timedlock(*this->m_target, deadline TORQA_SITE_ARG));
    }

    /// Blocks until the mutex is held (true) or `Clock` has reached
    /// `deadline` (false); never false before it by `Clock`. A deadline
    /// already reached still makes one attempt that does not block. Throws
    /// lock_error, changing nothing, if this holder holds the mutex already.
    template <class Clock, class Duration>
    bool lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        this->expect_free();
        return this->take(lock_access::timedlock(*this->m_target, deadline TORQA_SITE_ARG));
    }

    /// lock_until() the time `timeout` from now on `steady_clock`; a zero or
    /// negative timeout makes one attempt that does not block.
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

private:
    friend class condition;
};

/// Exchanges two holders, as their swap() does. Never throws.
template <class M> void swap(lock_holder<M>& a, lock_holder<M>& b) noexcept
{
    a.swap(b);
}
/// Exchanges two holders, as their swap() does. Never throws.
template <class M> void swap(try_lock_holder<M>& a, try_lock_holder<M>& b) noexcept
{
    a.swap(b);
}
/// Exchanges two holders, as their swap() does. Never throws.
template <class M> void swap(timed_lock_holder<M>& a, timed_lock_holder<M>& b) noexcept
{
    a.swap(b);
}

namespace detail {

// Locks the holders in the order given; releases those already locked if a
// later one throws (the same holder named twice).
template <class First, class... Rest> void lock_in_order(TORQA_SITE_FIRST First& first, Rest&... rest)
{
    first.lock(TORQA_SITE_ARG_ONLY);
    if constexpr (sizeof...(Rest) > 0) {
        try {
            lock_in_order(TORQA_SITE_ARG_FIRST rest...);
        } catch (...) {
            first.unlock();
            throw;
        }
    }
}

// Locks (or unlocks) the holder at index `which` of `holders`; the calls are
// inline, with no pointers between them.
template <class Tuple, std::size_t... I>
void lock_holder_at(TORQA_SITE_FIRST Tuple& holders, std::size_t which, std::index_sequence<I...>)
{
    ((which == I ? std::get<I>(holders).lock(TORQA_SITE_ARG_ONLY) : void()), ...);
}
template <class Tuple, std::size_t... I>
void unlock_holder_at(Tuple& holders, std::size_t which, std::index_sequence<I...>)
{
    ((which == I ? std::get<I>(holders).unlock() : void()), ...);
}

// Two holders, ordered by one comparison: the common case.
template <class A, class B> void lock_by_address(TORQA_SITE_FIRST A& a, B& b)
{
    if (std::less<const void*>()(b.mutex(), a.mutex())) {
        lock_in_order(TORQA_SITE_ARG_FIRST b, a);
    } else {
        lock_in_order(TORQA_SITE_ARG_FIRST a, b);
    }
}

// Three holders, by at most three comparisons and a direct call sequence.
template <class A, class B, class C> void lock_by_address(TORQA_SITE_FIRST A& a, B& b, C& c)
{
    const std::less<const void*> before;
    const void* const x = a.mutex();
    const void* const y = b.mutex();
    const void* const z = c.mutex();
    if (!before(y, x)) {
        if (!before(z, y)) {
            lock_in_order(TORQA_SITE_ARG_FIRST a, b, c);
        } else if (!before(z, x)) {
            lock_in_order(TORQA_SITE_ARG_FIRST a, c, b);
        } else {
            lock_in_order(TORQA_SITE_ARG_FIRST c, a, b);
        }
    } else if (!before(z, x)) {
        lock_in_order(TORQA_SITE_ARG_FIRST b, a, c);
    } else if (!before(z, y)) {
        lock_in_order(TORQA_SITE_ARG_FIRST b, c, a);
    } else {
        lock_in_order(TORQA_SITE_ARG_FIRST c, b, a);
    }
}

// Any other number: the holders' indices sorted by address, then locked
// through an inline dispatch on the index.
template <class... Holders> void lock_by_address(TORQA_SITE_FIRST Holders&... holders)
{
    constexpr std::size_t count = sizeof...(Holders);
    // cppcheck-suppress redundantAssignment ; one element per holder, which cppcheck reads as one reassigned
    const void* const mutexes[] = {holders.mutex()...};
    // The holders' indices in address order, by insertion: the lists are
    // short.
    std::size_t order[count];
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t j = i;
        for (; j > 0 && std::less<const void*>()(mutexes[i], mutexes[order[j - 1]]); --j) {
            order[j] = order[j - 1];
        }
        order[j] = i;
    }
    const auto all = std::tie(holders...);
    const auto indices = std::index_sequence_for<Holders...>();
    std::size_t locked = 0;
    try {
        for (; locked < count; ++locked) {
            detail::lock_holder_at(TORQA_SITE_ARG_FIRST all, order[locked], indices);
        }
    } catch (...) {
        // Only a holder named twice throws: it holds its mutex already.
        while (locked > 0) {
            --locked;
            detail::unlock_holder_at(all, order[locked], indices);
        }
        throw;
    }
}

#ifndef NDEBUG
// lock_all()'s first holder, of any kind, with the caller's line.
class sited_holder {
public:
    template <class H>
    // Made from lock_all's first argument, where the caller's line is known.
    // cppcheck-suppress noExplicitConstructor
    sited_holder(H& holder TORQA_SITE) noexcept // NOLINT(google-explicit-constructor)
        : m_holder(std::addressof(holder))
        , m_mutex(holder.mutex())
        , m_held(bool(holder))
        , m_lock([](void* h, call_site site) { static_cast<H*>(h)->lock(site); })
        , m_unlock([](void* h) { static_cast<H*>(h)->unlock(); })
        , m_site(torqa_site)
    {
    }
    const void* mutex() const noexcept { return m_mutex; }
    explicit operator bool() const noexcept { return m_held; }
    void lock(call_site site) { m_lock(m_holder, site); }
    void unlock() { m_unlock(m_holder); }
    call_site site() const noexcept { return m_site; }

private:
    void* m_holder;
    const void* m_mutex;
    bool m_held;
    void (*m_lock)(void*, call_site);
    void (*m_unlock)(void*);
    call_site m_site;
};
#endif

} // namespace detail

/// Locks every holder given, blocking until all hold their mutexes. The
/// mutexes are taken in one order for the whole process (ascending address),
/// whatever order the holders are named in, so threads that lock common
/// mutexes through lock_all() never deadlock one another; this works for
/// every holder kind, blocking-only ones included. Code that takes some of
/// the same mutexes by other means keeps clear of deadlock by taking them in
/// ascending address order too, or through `std::lock`, which never blocks
/// holding one while waiting for another.
///
/// Throws lock_error, having locked nothing, if a holder already holds its
/// mutex, or if one holder is named twice. Two holders of one recursive mutex
/// take two levels; two holders of one non-recursive mutex are undefined. The
/// holders can then wait on a condition one at a time, each as usual.
#ifdef NDEBUG
template <class... Holders> void lock_all(Holders&... holders)
{
    static_assert(sizeof...(Holders) > 0, "lock_all needs at least one holder");
    if ((bool(holders) || ...)) {
        throw lock_error();
    }
    detail::lock_by_address(holders...);
}
#else
// The first holder brings the caller's line, which a pack cannot be followed
// by.
template <class... Rest> void lock_all(detail::sited_holder first, Rest&... rest)
{
    if (bool(first) || (bool(rest) || ...)) {
        throw lock_error();
    }
    detail::lock_by_address(first.site(), first, rest...);
}
#endif

} // namespace torqa

#endif

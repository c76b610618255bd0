// The standard's lock tools over torqa's kinds, where NDEBUG is not defined:
// std::lock_guard, std::unique_lock, std::scoped_lock and std::shared_lock
// specialized for each kind, with the standard's members and requirements,
// whose constructors and locking members also take the caller's file and
// line as a defaulted last parameter and hand it to the kind's own lock, so
// that a lock-check report names the application's line rather than the
// standard header's. Under NDEBUG nothing here exists and the standard's own
// templates are used, as they were.
#ifndef TORQA_DETAIL_STD_LOCKS_HPP
#define TORQA_DETAIL_STD_LOCKS_HPP

#ifndef NDEBUG

#include <torqa/lock_checks.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace torqa {
namespace detail {

// Locks whose members take a call site: torqa's kinds and holders.
template <class L, class = void> struct takes_site : std::false_type {
};
// Chosen when lock(call_site) compiles on an L; for a std::mutex, whose lock() takes no argument,
// the substitution fails and the false primary stands.
template <class L>
struct takes_site<L, std::void_t<decltype(std::declval<L&>().lock(std::declval<call_site>()))>> : std::true_type {
};

// A lock of any Lockable at `site`, which reaches it where it takes one.
template <class L> class sited {
public:
    // Borrows the lock: it must outlive the wrapper, which has no destructor of its own and so
    // never unlocks it.
    sited(L& lock, call_site site) noexcept
        : m_lock(std::addressof(lock))
        , m_site(site)
    {
    }
    void lock()
    {
        // The branch not taken is discarded at compile time; with a plain if, lock(m_site) would
        // have to compile for a std::mutex as well.
        if constexpr (takes_site<L>::value) {
            m_lock->lock(m_site);
        } else {
            m_lock->lock();
        }
    }
    // std::lock blocks on one lock and tries the others, so a hold may be gained here rather than
    // in lock(), and the site has to be passed on both ways.
    bool try_lock()
    {
        if constexpr (takes_site<L>::value) {
            return m_lock->try_lock(m_site);
        } else {
            return m_lock->try_lock();
        }
    }
    void unlock() { m_lock->unlock(); }

private:
    L* m_lock;
    call_site m_site;
};

// The errc becomes a std::system_error in the generic category, which is how the standard's
// unique_lock reports misuse.
[[noreturn]] inline void lock_failed(std::errc why)
{
    throw std::system_error(std::make_error_code(why));
}

// Holds its mutex from construction to destruction, so it needs no ownership flag and its
// destructor unlocks without a test.
template <class M> class sited_lock_guard {
public:
    using mutex_type = M;

    explicit sited_lock_guard(M& m TORQA_SITE)
        : m_device(m)
    {
        // If this throws, the guard was never constructed, its destructor does not run, and a
        // mutex that was not obtained is not unlocked.
        m.lock(TORQA_SITE_ARG_ONLY);
    }
    // The calling thread must already hold m, since nothing is locked here and the destructor will
    // unlock it.
    sited_lock_guard(M& m, std::adopt_lock_t) noexcept
        : m_device(m)
    {
    }
    ~sited_lock_guard() { m_device.unlock(); }
    sited_lock_guard(const sited_lock_guard&) = delete;
    sited_lock_guard& operator=(const sited_lock_guard&) = delete;

private:
    M& m_device;
};

// std::unique_lock's members, and std::shared_lock's through Shared, which
// names the mode's operations.
template <class M, class Mode> class sited_unique_lock {
public:
    using mutex_type = M;

    // Refers to no mutex: owns_lock() is false, mutex() is null, and the locking members throw
    // operation_not_permitted until a holder with a mutex is moved or swapped in.
    sited_unique_lock() noexcept = default;
    explicit sited_unique_lock(M& m TORQA_SITE)
        : m_device(std::addressof(m))
    {
        // m_owns is still false from its member initializer, so expect_free() passes, and it
        // becomes true only once the mutex is held.
        lock(TORQA_SITE_ARG_ONLY);
    }
    sited_unique_lock(M& m, std::defer_lock_t) noexcept
        : m_device(std::addressof(m))
    {
    }
    // Failure to lock is no error here: the holder keeps its mutex but does not own it, so the
    // caller must test owns_lock().
    sited_unique_lock(M& m, std::try_to_lock_t TORQA_SITE)
        : m_device(std::addressof(m))
    {
        try_lock(TORQA_SITE_ARG_ONLY);
    }
    // Takes over a hold the calling thread already has; m_owns starts true, so the destructor
    // gives that hold up.
    sited_unique_lock(M& m, std::adopt_lock_t) noexcept
        : m_device(std::addressof(m))
        , m_owns(true)
    {
    }
    template <class Clock, class Duration>
    sited_unique_lock(M& m, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
        : m_device(std::addressof(m))
    {
        try_lock_until(deadline TORQA_SITE_ARG);
    }
    template <class Rep, class Period>
    sited_unique_lock(M& m, const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
        : m_device(std::addressof(m))
    {
        try_lock_for(timeout TORQA_SITE_ARG);
    }
    // Emptying the source leaves one owner of the hold; were its flag left set, both destructors
    // would unlock.
    sited_unique_lock(sited_unique_lock&& other) noexcept
        : m_device(std::exchange(other.m_device, nullptr))
        , m_owns(std::exchange(other.m_owns, false))
    {
    }
    sited_unique_lock& operator=(sited_unique_lock&& other) noexcept
    {
        if (m_owns) {
            Mode::unlock(*m_device);
        }
        m_device = std::exchange(other.m_device, nullptr);
        m_owns = std::exchange(other.m_owns, false);
        return *this;
    }
    ~sited_unique_lock()
    {
        if (m_owns) {
            Mode::unlock(*m_device);
        }
    }
    sited_unique_lock(const sited_unique_lock&) = delete;
    sited_unique_lock& operator=(const sited_unique_lock&) = delete;

    void lock(TORQA_SITE_ONLY)
    {
        expect_free();
        Mode::lock(*m_device TORQA_SITE_ARG);
        // Set after the lock call returns, so an exception from it leaves the holder not owning
        // and the destructor does not unlock.
        m_owns = true;
    }
    bool try_lock(TORQA_SITE_ONLY)
    {
        expect_free();
        // The result is stored as well as returned: false leaves m_owns false, so the destructor
        // skips the unlock and a later attempt is allowed.
        return m_owns = Mode::try_lock(*m_device TORQA_SITE_ARG);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        expect_free();
        return m_owns = Mode::try_lock_until(*m_device, deadline TORQA_SITE_ARG);
    }
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        expect_free();
        return m_owns = Mode::try_lock_for(*m_device, timeout TORQA_SITE_ARG);
    }
    // Keeps m_device, so the holder can lock the same mutex again. Testing m_owns alone also
    // covers a holder without a mutex, which never owns.
    void unlock()
    {
        if (!m_owns) {
            lock_failed(std::errc::operation_not_permitted);
        }
        Mode::unlock(*m_device);
        m_owns = false;
    }

    // Exchanges pointer and flag together without touching either mutex, so each hold stays with
    // the mutex it belongs to.
    void swap(sited_unique_lock& other) noexcept
    {
        std::swap(m_device, other.m_device);
        std::swap(m_owns, other.m_owns);
    }
    // Gives up the mutex without unlocking it: if it was held, it still is, and the caller must
    // now unlock the returned mutex. Returns null when there was none.
    M* release() noexcept
    {
        m_owns = false;
        return std::exchange(m_device, nullptr);
    }
    bool owns_lock() const noexcept { return m_owns; }
    explicit operator bool() const noexcept { return m_owns; }
    M* mutex() const noexcept { return m_device; }

private:
    // Precondition of the locking members, checked before the mutex is touched. A second lock()
    // through one holder therefore throws resource_deadlock_would_occur even if the mutex itself
    // could be locked recursively.
    void expect_free() const
    {
        if (m_device == nullptr) {
            lock_failed(std::errc::operation_not_permitted);
        }
        if (m_owns) {
            lock_failed(std::errc::resource_deadlock_would_occur);
        }
    }

    M* m_device = nullptr;
    // True only while m_device is not null and its hold is this object's to release; the unlocking
    // paths dereference m_device on the strength of this.
    bool m_owns = false;
};

// The operations are member templates, compiled only where used, so a kind without timed members
// works as long as no timed call is made through its holder.
struct exclusive_mode {
    template <class M> static void lock(M& m TORQA_SITE) { m.lock(TORQA_SITE_ARG_ONLY); }
    template <class M> static bool try_lock(M& m TORQA_SITE) { return m.try_lock(TORQA_SITE_ARG_ONLY); }
    template <class M, class T> static bool try_lock_until(M& m, const T& deadline TORQA_SITE)
    {
        return m.try_lock_until(deadline TORQA_SITE_ARG);
    }
    template <class M, class T> static bool try_lock_for(M& m, const T& timeout TORQA_SITE)
    {
        return m.try_lock_for(timeout TORQA_SITE_ARG);
    }
    template <class M> static void unlock(M& m) { m.unlock(); }
};

// Sends the holder's operations to the reader side: lock() on a std::shared_lock of a kind ends in
// m.lock_shared() with the caller's site. Unlocking must use the same mode as locking, which one
// Mode per holder type ensures.
struct shared_mode {
    template <class M> static void lock(M& m TORQA_SITE) { m.lock_shared(TORQA_SITE_ARG_ONLY); }
    template <class M> static bool try_lock(M& m TORQA_SITE) { return m.try_lock_shared(TORQA_SITE_ARG_ONLY); }
    template <class M, class T> static bool try_lock_until(M& m, const T& deadline TORQA_SITE)
    {
        return m.try_lock_shared_until(deadline TORQA_SITE_ARG);
    }
    template <class M, class T> static bool try_lock_for(M& m, const T& timeout TORQA_SITE)
    {
        return m.try_lock_shared_for(timeout TORQA_SITE_ARG);
    }
    template <class M> static void unlock(M& m) { m.unlock_shared(); }
};

// scoped_lock's member type, which only the one-mutex form has.
template <class... Ms> struct scoped_lock_types {
};
// Matches exactly one mutex type; with two or more, the empty primary is the base and the class
// has no mutex_type.
template <class M> struct scoped_lock_types<M> {
    using mutex_type = M;
};

// Takes one or more mutexes at construction and holds them all until destruction; there is no way
// to unlock early.
template <class First, class... Rest> class sited_scoped_lock : public scoped_lock_types<First, Rest...> {
public:
    // Rest belongs to the class and is not deduced here, which is what lets the defaulted site
    // parameter follow the pack.
    explicit sited_scoped_lock(First& first, Rest&... rest TORQA_SITE)
        : m_devices(first, rest...)
    {
        // std::lock needs at least two locks, so a single mutex is locked directly. The temporary
        // wrapper goes at once, but the hold stays.
        if constexpr (sizeof...(Rest) == 0) {
            sited<First>(first, torqa_site).lock();
        } else {
            // The standard's deadlock avoidance, each lock at the caller's site.
            sited<First> a(first, torqa_site);
            // std::lock takes lvalues, so the wrappers need named storage. With three mutexes the
            // tuple holds two, and the call below becomes std::lock(a, b1, b2). If it throws, it
            // has already unlocked whatever it had locked.
            std::tuple<sited<Rest>...> others(sited<Rest>(rest, torqa_site)...);
            std::apply([&a](auto&... b) { std::lock(a, b...); }, others);
        }
    }
    // The calling thread must already hold every mutex passed, as the destructor unlocks them all.
    explicit sited_scoped_lock(std::adopt_lock_t, First& first, Rest&... rest) noexcept
        : m_devices(first, rest...)
    {
    }
    ~sited_scoped_lock()
    {
        // The fold over the comma operator unlocks from first to last; the order of release cannot
        // cause a deadlock.
        std::apply([](auto&... m) { (m.unlock(), ...); }, m_devices);
    }
    sited_scoped_lock(const sited_scoped_lock&) = delete;
    sited_scoped_lock& operator=(const sited_scoped_lock&) = delete;

private:
    // References only: the mutexes must outlive this object.
    std::tuple<First&, Rest&...> m_devices;
};

} // namespace detail
} // namespace torqa

// The standard's tools over one kind; a scoped_lock whose first mutex is of
// the kind, whatever the others are.
#define TORQA_STD_LOCKS(kind)                                                                                          \
    namespace std {                                                                                                    \
    template <> class lock_guard<kind> : public ::torqa::detail::sited_lock_guard<kind> {                              \
    public:                                                                                                            \
        using ::torqa::detail::sited_lock_guard<kind>::sited_lock_guard;                                               \
    };                                                                                                                 \
    template <>                                                                                                        \
    class unique_lock<kind> : public ::torqa::detail::sited_unique_lock<kind, ::torqa::detail::exclusive_mode> {       \
    public:                                                                                                            \
        using ::torqa::detail::sited_unique_lock<kind, ::torqa::detail::exclusive_mode>::sited_unique_lock;            \
    };                                                                                                                 \
    template <> class scoped_lock<kind> : public ::torqa::detail::sited_scoped_lock<kind> {                            \
    public:                                                                                                            \
        using ::torqa::detail::sited_scoped_lock<kind>::sited_scoped_lock;                                             \
    };                                                                                                                 \
    template <class Second, class... Rest>                                                                             \
    class scoped_lock<kind, Second, Rest...> : public ::torqa::detail::sited_scoped_lock<kind, Second, Rest...> {      \
    public:                                                                                                            \
        using ::torqa::detail::sited_scoped_lock<kind, Second, Rest...>::sited_scoped_lock;                            \
    };                                                                                                                 \
    }

// The same, and std::shared_lock, over a reader-writer kind.
#define TORQA_STD_SHARED_LOCKS(kind)                                                                                   \
    TORQA_STD_LOCKS(kind)                                                                                              \
    namespace std {                                                                                                    \
    template <>                                                                                                        \
    class shared_lock<kind> : public ::torqa::detail::sited_unique_lock<kind, ::torqa::detail::shared_mode> {          \
    public:                                                                                                            \
        using ::torqa::detail::sited_unique_lock<kind, ::torqa::detail::shared_mode>::sited_unique_lock;               \
    };                                                                                                                 \
    }

#else

// Empty, so a kind's header can invoke the macro in either build. The invocation belongs at global
// scope, because the other form opens namespace std, and ahead of any use of the standard's
// templates with that kind, as explicit specializations require.
#define TORQA_STD_LOCKS(kind)
#define TORQA_STD_SHARED_LOCKS(kind)

#endif

#endif

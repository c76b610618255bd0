/// @file
/// Condition variables: `condition`, which waits through a held lock of any
/// mutex kind, and the counting core behind it.
///
///     torqa::mutex m;
///     torqa::condition ready_changed;
///     bool ready = false;
///     ...
///     torqa::mutex::holder h(m);
///     ready_changed.wait(h, [&] { return ready; }); // m is held again here
///     ready_changed.wait_for(h, std::chrono::milliseconds(300), [&] { return ready; });
#ifndef TORQA_CONDITION_HPP
#define TORQA_CONDITION_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/lock.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/xtime.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

struct _RTL_CRITICAL_SECTION;

namespace torqa {

template <class M> class shared_lock_holder;

namespace detail {

/// The wait and notify engine behind every condition. It knows nothing of the
/// caller's mutex: a wait is `enter_wait()` while the caller still holds its
/// mutex, then the caller releases the mutex, then exactly one `do_wait()` or
/// `do_timed_wait()` on the same thread. A notifier opens a wake batch for
/// the waiters registered so far; registration is closed until the waiter
/// accounting for the batch's last wake closes it. A wait can end without a
/// matching notification, so callers test their own predicate after every
/// wait. Its two semaphores and its counters lock make no kernel call
/// unless a thread must sleep: a wake that meets its waiter within that
/// waiter's moment of spinning costs none.
class condition_impl : private noncopyable {
public:
    /// Creates the core's two semaphores (a kernel semaphore each) and its
    /// counters lock. Throws thread_resource_error, having released whatever
    /// it made, if any of the three cannot be had.
    TORQA_API condition_impl();
    /// Releases the three. Undefined while a thread is registered or blocked
    /// in the core.
    TORQA_API ~condition_impl();

    /// Gives one wake to a registered waiter that has none yet; does nothing
    /// when there is no such waiter. May block briefly while a waiter of a
    /// closed batch finishes. With no waiter registered it makes no kernel
    /// call. Never throws.
    TORQA_API void notify_one();
    /// Gives a wake to every registered waiter that has none yet, with one
    /// release of the wake semaphore; does nothing when there is none, and
    /// with no waiter registered makes no kernel call. Never throws.
    TORQA_API void notify_all();
    /// Registers the calling thread as a waiter. Blocks while a wake batch is
    /// open (until the batch closes) or a notifier is deciding. Never throws.
    TORQA_API void enter_wait();
    /// Blocks, with no time limit, until the calling thread is given a wake
    /// (or finds one left over). Must follow this thread's `enter_wait()`.
    /// Never throws.
    TORQA_API void do_wait();
    /// As `do_wait()`, but gives up once the clock has reached `deadline`
    /// (an absolute TIME_UTC time point). Returns true when woken, false when
    /// the deadline passed first; never false before the clock reads the
    /// deadline. A deadline already past makes one wait that does not block.
    /// Never throws.
    TORQA_API bool do_timed_wait(const xtime& deadline);

private:
    void notify(bool all);
    void account_for_return(bool woken);

    semaphore_core m_admission_sem;
    semaphore_core m_wake_sem;
    _RTL_CRITICAL_SECTION* m_counters_lock;
    std::uint32_t m_departed_count;
    std::uint32_t m_registered_count;
    std::uint32_t m_pending_wakes;
    // Waiters from registration to the accounting for their return; read
    // without a lock by a notify.
    std::atomic<std::uint32_t> m_live_count;
};

} // namespace detail

/// A condition variable: threads wait on it through a holder of their own
/// mutex, and other threads notify it. A wait registers the thread while the
/// mutex is still held, releases the mutex completely (a recursive mutex at
/// any depth), blocks, and takes the mutex back at the same depth before it
/// returns. So a thread that takes the mutex after the waiter has released
/// it, changes the shared data and notifies, always finds the waiter
/// registered.
///
/// Every wait takes a holder `h` of any kind (lock_holder, try_lock_holder,
/// timed_lock_holder) over any mutex kind, or a `std::unique_lock` of any
/// torqa mutex kind, called on the thread that holds it; the unique_lock's
/// mutex is released and taken back exactly as a holder's, at any recursive
/// depth. (A unique_lock of another mutex is refused at compile time: wait
/// on `std::condition_variable_any` for those.) Each throws lock_error,
/// having registered and released nothing, if `h` does not hold its mutex; otherwise it throws nothing itself, and `h`
/// still holds the mutex when it returns. A wait can end without a matching
/// notification, so test the shared data after every wait, or use the forms
/// that take a predicate. Notifications are not remembered: one made while
/// no thread waits wakes nobody later.
///
/// The condition must outlive its waits, and no thread may be waiting when
/// it is destroyed.
class condition : private detail::noncopyable {
public:
    /// Throws thread_resource_error if the OS objects cannot be created.
    condition() = default;
    ~condition() = default;

    /// Wakes one thread that is waiting and has not been woken yet, if there
    /// is one. Any thread may call it, holding the mutex or not. Costs no
    /// kernel call while no thread waits.
    void notify_one() { m_impl.notify_one(); }
    /// Wakes every thread that is waiting and has not been woken yet. Any
    /// thread may call it, holding the mutex or not. Costs no kernel call
    /// while no thread waits.
    void notify_all() { m_impl.notify_all(); }

    /// Blocks, without the mutex, until woken.
    template <class Holder> void wait(Holder& h TORQA_SITE) { wait_releasing(held_mutex(h) TORQA_SITE_ARG); }

    /// Waits until `satisfied()` is true; it is called with the mutex held,
    /// first before any wait. Exceptions from it pass through, with the
    /// mutex held.
    template <class Holder, class Predicate> void wait(Holder& h, Predicate satisfied TORQA_SITE)
    {
        auto& m = held_mutex(h);
        while (!satisfied()) {
            wait_releasing(m TORQA_SITE_ARG);
        }
    }

    /// Blocks, without the mutex, until woken (true) or until the clock has
    /// reached the UTC `deadline` (false); never false before it. A deadline
    /// already past still takes a wake that is already there.
    template <class Holder> bool timed_wait(Holder& h, const xtime& deadline TORQA_SITE)
    {
        return timed_wait_releasing(held_mutex(h), deadline TORQA_SITE_ARG);
    }

    /// Waits until `satisfied()` is true or the deadline has passed, and
    /// returns its last value: true at once if it holds before any wait,
    /// and after a wait that reached the deadline it is asked once more.
    /// Called with the mutex held; exceptions from it pass through, with the
    /// mutex held.
    template <class Holder, class Predicate>
    bool timed_wait(Holder& h, const xtime& deadline, Predicate satisfied TORQA_SITE)
    {
        auto& m = held_mutex(h);
        return until_satisfied(satisfied, [&] { return timed_wait_releasing(m, deadline TORQA_SITE_ARG); });
    }

    /// Blocks, without the mutex, until woken (`std::cv_status::no_timeout`)
    /// or until `Clock` has reached `deadline` (`std::cv_status::timeout`);
    /// never a timeout before it by `Clock`. A deadline already reached still
    /// takes a wake that is already there.
    template <class Holder, class Clock, class Duration>
    std::cv_status wait_until(Holder& h, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return wait_releasing_until(held_mutex(h), deadline TORQA_SITE_ARG) ? std::cv_status::no_timeout
                                                                            : std::cv_status::timeout;
    }

    /// Waits until `satisfied()` is true or `Clock` has reached `deadline`,
    /// and returns its last value, as the xtime form of timed_wait() does.
    template <class Holder, class Clock, class Duration, class Predicate>
    bool wait_until(Holder& h, const std::chrono::time_point<Clock, Duration>& deadline, Predicate satisfied TORQA_SITE)
    {
        auto& m = held_mutex(h);
        return until_satisfied(satisfied, [&] { return wait_releasing_until(m, deadline TORQA_SITE_ARG); });
    }

    /// wait_until() the time `timeout` from now on `steady_clock`.
    template <class Holder, class Rep, class Period>
    std::cv_status wait_for(Holder& h, const std::chrono::duration<Rep, Period>& timeout TORQA_SITE)
    {
        return wait_until(h, detail::steady_deadline(timeout) TORQA_SITE_ARG);
    }

    /// wait_until() with a predicate, to the time `timeout` from now on
    /// `steady_clock`.
    template <class Holder, class Rep, class Period, class Predicate>
    bool wait_for(Holder& h, const std::chrono::duration<Rep, Period>& timeout, Predicate satisfied TORQA_SITE)
    {
        return wait_until(h, detail::steady_deadline(timeout), std::move(satisfied) TORQA_SITE_ARG);
    }

    /// Waits until `satisfied()` is true or a stop is requested on `token`'s
    /// state, and returns its last value: it is called with the mutex held,
    /// first before any wait, and once more after a stop request. Returns at
    /// once when a stop was requested before. A request made at any moment
    /// of the wait ends it: none is missed. Exceptions from `satisfied()`
    /// pass through, with the mutex held. `Token` is torqa::stop_token, or
    /// std::stop_token under C++20 (see stop_token.hpp).
    template <class Holder, class Token, class Predicate, stop_token_form<Token> = 0>
    bool wait(Holder& h, const Token& token, Predicate satisfied)
    {
        auto& m = held_mutex(h);
        return detail::with_stop_token(token, [&](const stop_token& t) {
            const stop_callback wake(t, [this] { notify_all(); });
            while (!t.stop_requested()) {
                if (satisfied()) {
                    return true;
                }
                releasing(m, [this, &t] { return block_unless_stopped(t, nullptr); });
            }
            return bool(satisfied());
        });
    }

    /// As the token form of wait(), but gives up once `Clock` has reached
    /// `deadline` (never before it by `Clock`); returns the predicate's last
    /// value, asked once more after the deadline or the stop request.
    template <class Holder, class Token, class Clock, class Duration, class Predicate, stop_token_form<Token> = 0>
    bool wait_until(Holder& h, const Token& token, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate satisfied)
    {
        auto& m = held_mutex(h);
        return detail::with_stop_token(token, [&](const stop_token& t) {
            const stop_callback wake(t, [this] { notify_all(); });
            while (!t.stop_requested()) {
                if (satisfied()) {
                    return true;
                }
                const bool woken = detail::until(deadline, [this, &m, &t](const xtime& x) {
                    return releasing(m, [this, &t, &x] { return block_unless_stopped(t, &x); });
                });
                if (!woken) {
                    break;
                }
            }
            return bool(satisfied());
        });
    }

    /// wait_until() with a token and a predicate, to the time `timeout` from
    /// now on `steady_clock`.
    template <class Holder, class Token, class Rep, class Period, class Predicate, stop_token_form<Token> = 0>
    bool wait_for(Holder& h, const Token& token, const std::chrono::duration<Rep, Period>& timeout, Predicate satisfied)
    {
        return wait_until(h, token, detail::steady_deadline(timeout), std::move(satisfied));
    }

private:
    template <class Holder> static typename Holder::mutex_type& held_mutex(Holder& h)
    {
        if (!h) {
            throw lock_error();
        }
        return *h.m_target;
    }
    // A shared hold cannot be released and re-taken as the exclusive one a
    // wait makes.
    template <class M> static M& held_mutex(shared_lock_holder<M>& h)
    {
        static_assert(!std::is_same_v<M, M>, "torqa::condition: a condition waits through an exclusive lock; a "
                                             "shared_holder holds a shared one: wait through the mutex's holder");
        return *h.mutex();
    }
    template <class M> static M& held_mutex(std::shared_lock<M>& h)
    {
        static_assert(!std::is_same_v<M, M>, "torqa::condition: a condition waits through an exclusive lock; "
                                             "std::shared_lock holds a shared one");
        return *h.mutex();
    }
    template <class M> static M& held_mutex(std::unique_lock<M>& h)
    {
        static_assert(detail::is_torqa_mutex<M>::value,
                      "torqa::condition waits through a lock of a torqa mutex; use std::condition_variable_any for "
                      "other mutexes");
        if (!h.owns_lock()) {
            throw lock_error();
        }
        return *h.mutex();
    }

    template <class M, class Clock, class Duration>
    bool wait_releasing_until(M& m, const std::chrono::time_point<Clock, Duration>& deadline TORQA_SITE)
    {
        return detail::until(
            deadline, [this, &m TORQA_SITE_ARG](const xtime& t) { return timed_wait_releasing(m, t TORQA_SITE_ARG); });
    }

    // Waits by timed_wait() while `satisfied()` is false; once a wait reaches
    // its deadline, `satisfied()` has the last word.
    template <class Predicate, class TimedWait> static bool until_satisfied(Predicate& satisfied, TimedWait timed_wait)
    {
        while (!satisfied()) {
            if (!timed_wait()) {
                return satisfied();
            }
        }
        return true;
    }

    template <class M> void wait_releasing(M& m TORQA_SITE)
    {
        releasing(m, [this] {
            m_impl.do_wait();
            return true;
        } TORQA_SITE_ARG);
    }

    template <class M> bool timed_wait_releasing(M& m, const xtime& deadline TORQA_SITE)
    {
        return releasing(m, [this, &deadline] { return m_impl.do_timed_wait(deadline); } TORQA_SITE_ARG);
    }

    // The block of a wait with a token, once registered: a stop requested
    // before this reads the flag ends it at once; one requested later
    // notifies through the caller's callback and finds it registered. True
    // when woken or stopped; false when the deadline, if any, passed first.
    bool block_unless_stopped(const stop_token& token, const xtime* deadline)
    {
        // The registration comes before the read of the flag, as a request's
        // flag comes before its notification: one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (token.stop_requested()) {
            // The registration is still answered by one wait, which does not block.
            m_impl.do_timed_wait(xtime{0, 0});
            return true;
        }
        if (deadline == nullptr) {
            m_impl.do_wait();
            return true;
        }
        return m_impl.do_timed_wait(*deadline) || token.stop_requested();
    }

    // Registers while `m` is still held, releases it completely, blocks, and
    // takes it back as it was; the re-take is the waiting call's acquisition.
    template <class M, class Block> bool releasing(M& m, Block block TORQA_SITE)
    {
        m_impl.enter_wait();
        typename M::hold_state state{};
        lock_access::unlock(m, state);
        const bool woken = block();
        lock_access::lock(m, state TORQA_SITE_ARG);
        return woken;
    }

    detail::condition_impl m_impl;
};

} // namespace torqa

#endif

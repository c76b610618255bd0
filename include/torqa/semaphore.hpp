/// @file
/// Counting semaphores: `counting_semaphore<LeastMaxValue>`, a count of
/// units that threads take (acquire) and give (release), and
/// `binary_semaphore`, one whose count is 0 or 1.
///
///     torqa::counting_semaphore<4> slots(4);
///     slots.acquire();           // blocks while no unit is left
///     ...
///     slots.release();
///
/// Releasing past max() is an error: a debug build reports it through the
/// library's assertion report, and in any build the count stops at max()
/// (the units beyond it are dropped), so it never overflows.
#ifndef TORQA_SEMAPHORE_HPP
#define TORQA_SEMAPHORE_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/xtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace torqa {
namespace detail {

/// The count behind every counting_semaphore: an interlocked count of the
/// units left, below zero minus the threads that wait for one, and a kernel
/// semaphore, created at construction, on which those threads block. An
/// acquire that finds a unit, and a release that finds nobody waiting, is
/// one interlocked operation; an acquire that finds none spins a moment
/// before it counts itself as waiting; a release hands each unit it gives a
/// waiter straight to that waiter.
class semaphore_core : private noncopyable {
public:
    /// `desired` units, at most `most`. Throws thread_resource_error if the
    /// kernel semaphore cannot be created.
    TORQA_API semaphore_core(std::int32_t desired, std::int32_t most);
    /// Undefined while a thread waits.
    TORQA_API ~semaphore_core();

    TORQA_API void acquire();
    TORQA_API bool try_acquire();
    TORQA_API bool acquire_until(const xtime& deadline);
    /// acquire_until() without limit when `deadline` is null, and until a
    /// stop is requested on `token`.
    TORQA_API bool acquire_unless_stopped(const xtime* deadline, const stop_token& token);
    TORQA_API void release(std::int32_t update);

private:
    std::atomic<std::int32_t> m_count;
    std::int32_t m_most;
    void* m_waiters;
};

} // namespace detail

/// A count of units, at most LeastMaxValue (exactly that: max() is
/// LeastMaxValue, up to 2,147,483,647). Any thread may release, whether or
/// not it acquired. An acquire that finds a unit, and a release that finds
/// no thread waiting, make no kernel call; a thread that ends holding units
/// takes nothing with it: they are simply never released. Waiting threads
/// are not served in any promised order.
///
///     torqa::binary_semaphore ready(0);
///     ready.release();                                    // on one thread
///     ready.try_acquire_for(std::chrono::seconds(1));     // on another
template <std::ptrdiff_t LeastMaxValue = 0x7FFFFFFF> class counting_semaphore : private detail::noncopyable {
    static_assert(LeastMaxValue >= 0 && LeastMaxValue <= 0x7FFFFFFF, "a semaphore holds from 0 to 2,147,483,647 units");

public:
    /// The most units the semaphore holds: LeastMaxValue.
    static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

    /// `desired` units, from 0 to max(); anything else is undefined. Throws
    /// thread_resource_error if the kernel semaphore cannot be created.
    explicit counting_semaphore(std::ptrdiff_t desired)
        : m_core(std::int32_t(desired), std::int32_t(LeastMaxValue))
    {
    }
    /// Undefined while a thread waits.
    ~counting_semaphore() = default;

    /// Adds `update` units (at least 0), each of which goes to a waiting
    /// thread if there is one. Past max() is an error (see the file's note).
    /// Never throws.
    void release(std::ptrdiff_t update = 1) { m_core.release(std::int32_t(update)); }
    /// Blocks until it takes a unit. Never throws.
    void acquire() { m_core.acquire(); }
    /// Never blocks: true if it took a unit, false if none was left.
    bool try_acquire() noexcept { return m_core.try_acquire(); }
    /// Blocks until it takes a unit (true) or the clock has reached the UTC
    /// `deadline` (false); a past deadline makes one attempt that does not
    /// block. One that gives up takes nothing.
    bool try_acquire_until(const xtime& deadline) { return m_core.acquire_until(deadline); }
    /// As try_acquire_until(xtime), to `deadline` on its own clock; never
    /// false before it by `Clock`.
    template <class Clock, class Duration>
    bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return detail::until(deadline, [this](const xtime& t) { return m_core.acquire_until(t); });
    }
    /// try_acquire_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout)
    {
        return try_acquire_until(detail::steady_deadline(timeout));
    }

    /// Blocks until it takes a unit (true) or a stop is requested on
    /// `token`'s state (false). A stop requested before still takes a unit
    /// that is there, and otherwise returns false without blocking; one that
    /// gives up takes nothing. `Token` is torqa::stop_token, or
    /// std::stop_token under C++20 (see stop_token.hpp).
    template <class Token, stop_token_form<Token> = 0> bool acquire(const Token& token)
    {
        return detail::with_stop_token(
            token, [this](const stop_token& t) { return m_core.acquire_unless_stopped(nullptr, t); });
    }
    /// As try_acquire_until(xtime), but also gives up (false) once a stop is
    /// requested on `token`'s state, as acquire(token) does.
    template <class Token, stop_token_form<Token> = 0> bool try_acquire_until(const xtime& deadline, const Token& token)
    {
        return detail::with_stop_token(
            token, [this, &deadline](const stop_token& t) { return m_core.acquire_unless_stopped(&deadline, t); });
    }
    /// As try_acquire_until() to `deadline` on its own clock, but also gives
    /// up once a stop is requested on `token`'s state.
    template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
    bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token)
    {
        return detail::with_stop_token(token, [this, &deadline](const stop_token& t) {
            return detail::until_unless_stopped(
                deadline, t, [this, &t](const xtime& x) { return m_core.acquire_unless_stopped(&x, t); });
        });
    }
    /// try_acquire_until() with a token, to the time `timeout` from now on
    /// `steady_clock`.
    template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
    bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token)
    {
        return try_acquire_until(detail::steady_deadline(timeout), token);
    }

private:
    detail::semaphore_core m_core;
};

/// A semaphore of at most one unit. As counting_semaphore, an uncontended
/// acquire or release makes no kernel call.
using binary_semaphore = counting_semaphore<1>;

} // namespace torqa

#endif

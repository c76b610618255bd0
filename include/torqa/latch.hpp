/// @file
/// `latch`: a single-use count down to zero that threads wait for, such as
/// a start gate or "every worker is done".
///
///     torqa::latch done(workers);
///     ... each worker: done.count_down();
///     done.wait();                     // blocks until the count is zero
///
/// Counting below zero is an error: a debug build reports it through the
/// library's assertion report, and in any build the count stops at zero.
#ifndef TORQA_LATCH_HPP
#define TORQA_LATCH_HPP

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

/// The count behind latch: an interlocked count, an interlocked tally of the
/// threads that wait (with a bit that closes it once the count is zero) and
/// a kernel semaphore, created at construction, that the waiters block on.
/// The count_down that reaches zero closes the tally and gives each thread
/// in it one unit.
class latch_core : private noncopyable {
public:
    /// Throws thread_resource_error if the kernel semaphore cannot be
    /// created.
    TORQA_API explicit latch_core(std::int32_t expected);
    /// Undefined while a thread waits.
    TORQA_API ~latch_core();

    TORQA_API void count_down(std::int32_t update);
    TORQA_API bool try_wait() const;
    TORQA_API void wait();
    TORQA_API bool wait_until(const xtime& deadline);
    /// wait_until() without limit when `deadline` is null, and until a stop
    /// is requested on `token`.
    TORQA_API bool wait_unless_stopped(const xtime* deadline, const stop_token& token);

private:
    std::atomic<std::int32_t> m_count;
    std::atomic<std::uint32_t> m_waiting;
    void* m_waiters;
};

} // namespace detail

/// A count set at construction that threads count down, once to zero, and
/// wait for. A wait on a count already at zero, and a count_down that does
/// not reach zero, make no kernel call; the count_down that reaches zero
/// makes one if a thread waits. If a thread that was to count down ends
/// first, the count never reaches zero and waits without a deadline never
/// return.
///
///     torqa::latch start(1);
///     ... workers: start.wait();
///     start.count_down();               // every worker goes
class latch : private detail::noncopyable {
public:
    /// The largest count: 2,147,483,647.
    static constexpr std::ptrdiff_t max() noexcept { return 0x7FFFFFFF; }

    /// A count of `expected`, from 0 to max(). Throws thread_resource_error
    /// if the kernel semaphore cannot be created.
    explicit latch(std::ptrdiff_t expected)
        : m_core(std::int32_t(expected))
    {
    }
    /// Undefined while a thread waits.
    ~latch() = default;

    /// Takes `update` (at least 0) from the count; at zero, every waiting
    /// thread goes on. Below zero is an error (see the file's note). Never
    /// throws.
    void count_down(std::ptrdiff_t update = 1) { m_core.count_down(std::int32_t(update)); }
    /// Never blocks: whether the count is zero.
    bool try_wait() const noexcept { return m_core.try_wait(); }
    /// Blocks until the count is zero. Never throws.
    void wait() const { m_core.wait(); }
    /// count_down(update), then wait().
    void arrive_and_wait(std::ptrdiff_t update = 1)
    {
        count_down(update);
        wait();
    }
    /// Blocks until the count is zero (true) or the clock has reached the
    /// UTC `deadline` (false); a past deadline still reports a zero count.
    bool wait_until(const xtime& deadline) const { return m_core.wait_until(deadline); }
    /// As wait_until(xtime), to `deadline` on its own clock; never false
    /// before it by `Clock`.
    template <class Clock, class Duration>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const
    {
        return detail::until(deadline, [this](const xtime& t) { return m_core.wait_until(t); });
    }
    /// wait_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool wait_for(const std::chrono::duration<Rep, Period>& timeout) const
    {
        return wait_until(detail::steady_deadline(timeout));
    }

    /// Blocks until the count is zero (true) or a stop is requested on
    /// `token`'s state (false); a stop requested before still reports a zero
    /// count, and otherwise returns false without blocking. `Token` is
    /// torqa::stop_token, or std::stop_token under C++20 (see
    /// stop_token.hpp).
    template <class Token, stop_token_form<Token> = 0> bool wait(const Token& token) const
    {
        return detail::with_stop_token(token,
                                       [this](const stop_token& t) { return m_core.wait_unless_stopped(nullptr, t); });
    }
    /// As wait_until(xtime), but also gives up (false) once a stop is
    /// requested on `token`'s state, as wait(token) does.
    template <class Token, stop_token_form<Token> = 0> bool wait_until(const xtime& deadline, const Token& token) const
    {
        return detail::with_stop_token(
            token, [this, &deadline](const stop_token& t) { return m_core.wait_unless_stopped(&deadline, t); });
    }
    /// As wait_until() to `deadline` on its own clock, but also gives up once
    /// a stop is requested on `token`'s state.
    template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token) const
    {
        return detail::with_stop_token(token, [this, &deadline](const stop_token& t) {
            return detail::until_unless_stopped(
                deadline, t, [this, &t](const xtime& x) { return m_core.wait_unless_stopped(&x, t); });
        });
    }
    /// wait_until() with a token, to the time `timeout` from now on
    /// `steady_clock`.
    template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
    bool wait_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token) const
    {
        return wait_until(detail::steady_deadline(timeout), token);
    }

private:
    // Waiting counts the waiter in, which a const wait does too.
    mutable detail::latch_core m_core;
};

} // namespace torqa

#endif

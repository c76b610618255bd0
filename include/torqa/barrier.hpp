/// @file
/// `barrier<CompletionFunction>`: a reusable meeting point for a set of
/// threads, in phases. Each phase ends when the expected number of arrivals
/// has been counted; then the completion function runs once, on the thread
/// whose arrival ended the phase, before any waiting thread goes on, and the
/// next phase begins with the same expected count, less the threads that
/// dropped out.
///
///     torqa::barrier step(workers, [&]() noexcept { ++generation; });
///     ... each worker, each round: compute(); step.arrive_and_wait();
#ifndef TORQA_BARRIER_HPP
#define TORQA_BARRIER_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/stop_token.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the OS's name for CRITICAL_SECTION; keeps <windows.h> out.
struct _RTL_CRITICAL_SECTION;

namespace torqa {
namespace detail {

/// The phases behind every barrier: the counts under a gate (a critical
/// section) and two kernel semaphores, created at construction, on which the
/// waiters of even and odd phases block after a moment's spin. The arrival that ends a phase runs
/// the completion under the gate, opens the next phase and gives each
/// waiter of the phase that ended one unit.
class barrier_core : private noncopyable {
public:
    /// Throws thread_resource_error, having released what it made, if the
    /// semaphores or the gate cannot be had.
    TORQA_API explicit barrier_core(std::int32_t expected);
    /// Undefined while a thread waits.
    TORQA_API ~barrier_core();

    /// Counts `update` arrivals in the current phase, and with `drop` one
    /// fewer expected in the phases after it; the arrival that ends the phase
    /// calls complete(context) first. Returns the phase arrived in.
    TORQA_API std::uint32_t arrive(std::int32_t update, bool drop, void (*complete)(void*), void* context);
    /// Blocks while `phase` is the current phase.
    TORQA_API void wait(std::uint32_t phase);
    /// As wait(), but a stop requested on `token` while `phase` is still
    /// current withdraws the waiter: one fewer expected in the phases after
    /// it. Returns whether the phase ended.
    TORQA_API bool wait_unless_stopped(std::uint32_t phase, const stop_token& token);

private:
    _RTL_CRITICAL_SECTION* m_gate;
    void* m_semaphores[2];
    std::int32_t m_expected;
    std::int32_t m_remaining;
    std::int32_t m_dropped;
    // Written under the gate; a waiter's spin reads it without.
    std::atomic<std::uint32_t> m_phase;
    std::uint32_t m_waiting[2];
};

} // namespace detail

/// The completion function of a barrier that needs none: the default.
struct no_completion {
    /// Does nothing.
    void operator()() const noexcept {}
};

/// A reusable barrier for a set of threads, in phases (see the file's note).
/// Arrivals and waits take the barrier's gate, a critical section: no kernel
/// call unless another thread holds it at that moment; a wait that must
/// block, and the arrival that releases waiters, make one each. If a thread
/// that was to arrive ends first, the phase never ends.
///
/// CompletionFunction is called as an lvalue with no arguments and must not
/// throw; it runs under the barrier's gate, so it must not use the same
/// barrier. Arriving more times in a phase than it expects is undefined.
template <class CompletionFunction = no_completion> class barrier : private detail::noncopyable {
    static_assert(std::is_nothrow_invocable_v<CompletionFunction&>,
                  "a barrier's completion function is called with no arguments and must not throw");

public:
    /// What arrive() returns, for wait(): the phase it arrived in. Moves;
    /// cannot be copied.
    class arrival_token {
    public:
        /// Takes over `other`'s phase. Never throws.
        arrival_token(arrival_token&& other) noexcept = default;
        /// Takes over `other`'s phase. Never throws.
        arrival_token& operator=(arrival_token&& other) noexcept = default;

    private:
        friend class barrier;
        explicit arrival_token(std::uint32_t phase)
            : m_phase(phase)
        {
        }
        std::uint32_t m_phase;
    };

    /// The largest expected count: 2,147,483,647.
    static constexpr std::ptrdiff_t max() noexcept { return 0x7FFFFFFF; }

    /// `expected` arrivals per phase, from 0 to max(), and the completion
    /// function. Throws thread_resource_error if the OS objects cannot be
    /// had, or what moving `completion` throws.
    explicit barrier(std::ptrdiff_t expected, CompletionFunction completion = CompletionFunction())
        : m_completion(std::move(completion))
        , m_core(std::int32_t(expected))
    {
    }
    /// Undefined while a thread waits.
    ~barrier() = default;

    /// Counts `update` arrivals (at least 1) in the current phase without
    /// waiting; ends the phase if they complete it. Never throws.
    [[nodiscard]] arrival_token arrive(std::ptrdiff_t update = 1)
    {
        return arrival_token(m_core.arrive(std::int32_t(update), false, &complete, this));
    }
    /// Blocks until the phase of `arrival` has ended; returns at once if it
    /// has. The token must be of the current or the previous phase. Never
    /// throws.
    void wait(arrival_token&& arrival) const { m_core.wait(arrival.m_phase); }
    /// arrive(), then wait() for that phase.
    void arrive_and_wait() { wait(arrive()); }
    /// Counts one arrival in the current phase and one fewer expected in
    /// every later phase, without waiting. Never throws.
    void arrive_and_drop() { m_core.arrive(1, true, &complete, this); }

    /// Blocks until the phase of `arrival` has ended (true), or until a stop
    /// is requested on `token`'s state (false). A thread that stops leaves
    /// the barrier: its arrival stays counted, so the phase still ends for
    /// the others, and it is expected in no later phase, as after
    /// arrive_and_drop(); it must not arrive again. A phase that ended
    /// before the stop was seen returns true, and the thread stays expected.
    /// `Token` is torqa::stop_token, or std::stop_token under C++20 (see
    /// stop_token.hpp).
    template <class Token, stop_token_form<Token> = 0> bool wait(arrival_token&& arrival, const Token& token) const
    {
        return detail::with_stop_token(
            token, [this, &arrival](const stop_token& t) { return m_core.wait_unless_stopped(arrival.m_phase, t); });
    }
    /// arrive(), then wait() with `token` for that phase: on a stop the
    /// thread leaves the barrier as wait() with a token says, and a stop
    /// requested before the call makes it arrive_and_drop().
    template <class Token, stop_token_form<Token> = 0> bool arrive_and_wait(const Token& token)
    {
        return wait(arrive(), token);
    }

private:
    static void complete(void* self) { static_cast<barrier*>(self)->m_completion(); }

    CompletionFunction m_completion;
    // Waiting counts the waiter in, which a const wait does too.
    mutable detail::barrier_core m_core;
};

} // namespace torqa

#endif

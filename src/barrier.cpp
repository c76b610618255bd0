// The barrier's phases. Everything is counted under the gate: the arrivals
// left in the current phase, the drops to take from the expected count when
// it ends, and the waiters of the current phase, on the semaphore of its
// parity. The arrival that ends a phase runs the completion before it opens
// the next phase, and gives the phase's waiters their units only after.
#include <torqa/barrier.hpp>

#include "mutex_os.hpp"
#include "semaphores.hpp"

#include <windows.h>

namespace torqa {
namespace detail {

namespace {

constexpr std::size_t semaphore_count = 2;

} // namespace

barrier_core::barrier_core(std::int32_t expected)
    : m_gate(nullptr)
    , m_semaphores{}
    , m_expected(expected)
    , m_remaining(expected)
    , m_dropped(0)
    , m_phase(0)
    , m_waiting{0, 0}
{
    TORQA_ASSERT(expected >= 0);
    m_gate = create_gate_and_semaphores(m_semaphores, semaphore_count);
}

barrier_core::~barrier_core()
{
    destroy_critical_section(m_gate);
    close_semaphores(m_semaphores, semaphore_count);
}

std::uint32_t barrier_core::arrive(std::int32_t update, bool drop, void (*complete)(void*), void* context)
{
    const section_guard gate(m_gate);
    const std::uint32_t phase = m_phase.load(std::memory_order_relaxed);
    TORQA_ASSERT(update > 0 && update <= m_remaining);
    m_remaining -= update <= m_remaining ? update : m_remaining;
    if (drop) {
        ++m_dropped;
    }
    if (m_remaining == 0) {
        complete(context);
        m_expected -= m_dropped;
        m_dropped = 0;
        m_remaining = m_expected;
        m_phase.store(phase + 1, std::memory_order_release);
        const std::uint32_t waiting = m_waiting[phase & 1];
        m_waiting[phase & 1] = 0;
        if (waiting != 0) {
            release_semaphore(m_semaphores[phase & 1], waiting);
        }
    }
    return phase;
}

// A waiter of phase k shares its semaphore with those of phase k + 2, which
// can only begin to wait once phase k + 1 has ended. A thread that was slow
// to take its unit may find one of them took it: a unit taken while its own
// phase is still current goes back.
void barrier_core::wait(std::uint32_t phase)
{
    wait_unless_stopped(phase, stop_token());
}

// A waiter that stops while its phase is current uncounts itself, which no
// unit has been given to yet, and becomes a drop; once its phase has ended,
// it takes the unit it was given, as any waiter does.
bool barrier_core::wait_unless_stopped(std::uint32_t phase, const stop_token& token)
{
    if (!token.stop_requested() && spin_then_queue([&] { return m_phase.load(std::memory_order_acquire) != phase; })) {
        return true;
    }
    HANDLE stop = stop_event(token); // a const HANDLE would read as a pointer to const
    {
        const section_guard gate(m_gate);
        if (m_phase != phase) {
            return true;
        }
        if (token.stop_requested()) {
            ++m_dropped;
            return false;
        }
        ++m_waiting[phase & 1];
    }
    for (;;) {
        const bool unit = take_unit(m_semaphores[phase & 1], nullptr, stop);
        const section_guard gate(m_gate);
        // cppcheck-suppress knownConditionTrueFalse ; the arrival that ends the phase is on another thread
        if (m_phase != phase) {
            if (unit) {
                return true;
            }
            stop = nullptr;
        } else if (unit) {
            release_semaphore(m_semaphores[phase & 1], 1);
        } else {
            --m_waiting[phase & 1];
            ++m_dropped;
            return false;
        }
    }
}

} // namespace detail
} // namespace torqa

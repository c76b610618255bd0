// The latch count. A waiter counts itself into m_waiting unless the closed
// bit is set there; the count_down that reaches zero sets the bit and gives
// one kernel unit to each waiter counted before it. A waiter that gives up
// counts itself out only while the tally is still open, and otherwise takes
// the unit it was given meanwhile.
#include <torqa/latch.hpp>

#include "semaphores.hpp"

#include <windows.h>

namespace torqa {
namespace detail {

namespace {

constexpr std::uint32_t closed = 0x80000000u;

} // namespace

latch_core::latch_core(std::int32_t expected)
    : m_count(expected)
    , m_waiting(0)
    , m_waiters(nullptr)
{
    TORQA_ASSERT(expected >= 0);
    create_semaphores(&m_waiters, 1);
}

latch_core::~latch_core()
{
    close_semaphores(&m_waiters, 1);
}

void latch_core::count_down(std::int32_t update)
{
    TORQA_ASSERT(update >= 0);
    std::int32_t count = m_count.load(std::memory_order_relaxed);
    std::int32_t left;
    do {
        left = update <= count ? count - update : 0;
    } while (!m_count.compare_exchange_weak(count, left, std::memory_order_acq_rel, std::memory_order_relaxed));
    TORQA_ASSERT(update <= count);
    if (left == 0 && count != 0) {
        const std::uint32_t waiting = m_waiting.exchange(closed, std::memory_order_acq_rel);
        if (waiting != 0) {
            release_semaphore(m_waiters, waiting);
        }
    }
}

bool latch_core::try_wait() const
{
    return m_count.load(std::memory_order_acquire) == 0;
}

void latch_core::wait()
{
    if (try_wait()) {
        return;
    }
    // A closed tally, read with acquire, is the count_down that reached zero.
    std::uint32_t waiting = m_waiting.load(std::memory_order_acquire);
    while ((waiting & closed) == 0) {
        if (m_waiting.compare_exchange_weak(waiting, waiting + 1, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
            wait_for(m_waiters);
            return;
        }
    }
}

bool latch_core::wait_until(const xtime& deadline)
{
    return wait_unless_stopped(&deadline, stop_token());
}

bool latch_core::wait_unless_stopped(const xtime* deadline, const stop_token& token)
{
    if (try_wait()) {
        return true;
    }
    if (token.stop_requested()) {
        return false;
    }
    std::uint32_t waiting = m_waiting.load(std::memory_order_acquire);
    while ((waiting & closed) == 0) {
        if (m_waiting.compare_exchange_weak(waiting, waiting + 1, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
            if (take_unit(m_waiters, deadline, stop_event(token))) {
                return true;
            }
            waiting = m_waiting.load(std::memory_order_relaxed);
            while ((waiting & closed) == 0) {
                if (m_waiting.compare_exchange_weak(waiting, waiting - 1, std::memory_order_relaxed)) {
                    return false;
                }
            }
            wait_for(m_waiters);
            return true;
        }
    }
    return true;
}

} // namespace detail
} // namespace torqa

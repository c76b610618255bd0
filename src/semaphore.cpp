// The semaphore count. m_count above zero is the units left; below zero,
// minus the threads that have counted themselves as waiting. A release
// gives its units to the counted waiters first, one kernel unit each, and
// only the units left after them stop at m_most; a waiter that gives up
// uncounts itself only while it is still counted, and otherwise takes the
// kernel unit that a release gave it meanwhile. tests/model/semaphore.pml
// checks these steps.
#include <torqa/semaphore.hpp>

#include "semaphores.hpp"

#include <windows.h>

namespace torqa {
namespace detail {

semaphore_core::semaphore_core(std::int32_t desired, std::int32_t most)
    : m_count(desired)
    , m_most(most)
    , m_waiters(nullptr)
{
    TORQA_ASSERT(desired >= 0 && desired <= most);
    create_semaphores(&m_waiters, 1);
}

semaphore_core::~semaphore_core()
{
    close_semaphores(&m_waiters, 1);
}

void semaphore_core::acquire()
{
    if (try_acquire() || spin_then_queue([this] { return try_acquire(); }) ||
        m_count.fetch_sub(1, std::memory_order_acquire) > 0) {
        return;
    }
    wait_for(m_waiters);
}

bool semaphore_core::try_acquire()
{
    std::int32_t count = m_count.load(std::memory_order_relaxed);
    while (count > 0) {
        if (m_count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool semaphore_core::acquire_until(const xtime& deadline)
{
    return acquire_unless_stopped(&deadline, stop_token());
}

bool semaphore_core::acquire_unless_stopped(const xtime* deadline, const stop_token& token)
{
    if (try_acquire()) {
        return true;
    }
    if (token.stop_requested()) {
        return false;
    }
    if (spin_then_queue([this] { return try_acquire(); }, deadline) ||
        m_count.fetch_sub(1, std::memory_order_acquire) > 0 || take_unit(m_waiters, deadline, stop_event(token))) {
        return true;
    }
    std::int32_t count = m_count.load(std::memory_order_relaxed);
    while (count < 0) {
        if (m_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    wait_for(m_waiters);
    return true;
}

void semaphore_core::release(std::int32_t update)
{
    TORQA_ASSERT(update >= 0);
    std::int32_t count = m_count.load(std::memory_order_relaxed);
    std::int64_t due;
    std::int32_t kept;
    do {
        // The counted waiters' units first; only what is left stops at m_most.
        due = std::int64_t(count) + update;
        kept = due < m_most ? std::int32_t(due) : m_most;
    } while (!m_count.compare_exchange_weak(count, kept, std::memory_order_release, std::memory_order_relaxed));
    TORQA_ASSERT(due <= m_most);
    if (count < 0 && update > 0) {
        release_semaphore(m_waiters, std::uint32_t(update < -count ? update : -count));
    }
}

} // namespace detail
} // namespace torqa

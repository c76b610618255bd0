// The condition core. Counters: m_registered_count waiters have no wake of a
// batch yet; m_pending_wakes wakes of the open batch are not yet accounted for
// (nonzero exactly while a batch is open, and the batch then holds the unit of
// m_admission_sem); m_departed_count waiters are still in m_registered_count
// but have left. Lock order: m_counters_lock before m_admission_sem. The
// numbered steps are the ones that tests/model/condition.pml mirrors.
//
// The two semaphores are the families' semaphore_core, whose kernel
// semaphore is touched only by a thread that must sleep or a release that
// finds one counted as sleeping (tests/model/semaphore.pml); the counters
// lock is a critical section. Taking or giving back any of the three
// uncontended is an interlocked operation.
//
// The free notify: m_live_count counts the waiters from their registration
// (enter_wait step 2) to the accounting for their return (step 2 there), by
// interlocked adds. It is the only thing a notify reads without a lock, and
// at 0 the notify returns at once. That is sound:
// - At 0 no batch is open and no waiter lacks a wake: with a batch open,
//   m_pending_wakes + m_registered_count equals the live waiters, so at least
//   one is live. The core's steps would do nothing here.
// - A registration that happens before the notify (the waiter registers while
//   it holds the caller's mutex, and releases it before a notifier holding the
//   mutex can take it; a notifier without the mutex is ordered by whatever
//   ordered the two) is seen: by the coherence of one atomic object the load
//   returns that increment or a later value, and the count comes back to 0
//   only once that waiter has accounted for its return.
// - A registration racing with a notify that holds no lock is ordered by the
//   load: reading 0 places the notify before it, which is what the core's
//   steps would do too if the notifier got m_admission_sem first.
// No other order is needed, so the load is relaxed.
#include "mutex_os.hpp"

#include <torqa/condition.hpp>
#include <torqa/exceptions.hpp>

#include <windows.h>

namespace torqa {
namespace detail {

namespace {

constexpr std::int32_t wake_sem_max = 0x7FFFFFFF;
// Reached only by very many timed waits that end at their deadline with no
// notification in between; a test build sets a small limit to reach it.
#ifndef TORQA_CONDITION_GUARD_AT
#define TORQA_CONDITION_GUARD_AT (0xFFFFFFFFu >> 1)
#endif
constexpr std::uint32_t departed_limit = TORQA_CONDITION_GUARD_AT;

} // namespace

// The members are made in order, all or none: one that cannot be had
// throws thread_resource_error and those made before it are released.
condition_impl::condition_impl()
    : m_admission_sem(1, 1)
    , m_wake_sem(0, wake_sem_max)
    , m_counters_lock(create_critical_section())
    , m_departed_count(0)
    , m_registered_count(0)
    , m_pending_wakes(0)
    , m_live_count(0)
{
}

condition_impl::~condition_impl()
{
    destroy_critical_section(m_counters_lock);
}

void condition_impl::enter_wait()
{
    m_admission_sem.acquire(); // 1. blocks while a batch is open or a notifier decides
    ++m_registered_count;      // 2.
    m_live_count.fetch_add(1, std::memory_order_relaxed);
    m_admission_sem.release(1); // 3.
}

void condition_impl::notify_one()
{
    notify(false);
}

void condition_impl::notify_all()
{
    notify(true);
}

void condition_impl::notify(bool all)
{
    if (m_live_count.load(std::memory_order_relaxed) == 0) {
        return; // 0. nobody to wake: see the file comment
    }
    EnterCriticalSection(m_counters_lock); // 1.
    std::uint32_t wakes = 0;
    if (m_pending_wakes != 0) {
        // 2. The batch already holds m_admission_sem; nobody registered since
        // it opened, so m_registered_count is stable.
        if (m_registered_count != 0) {
            wakes = all ? m_registered_count : 1;
            m_pending_wakes += wakes;
            m_registered_count -= wakes;
        }
    } else {
        m_admission_sem.acquire(); // 3.1
        if (m_registered_count > m_departed_count) {
            // 3.2 Fold the departed waiters out, then open the batch, which
            // keeps the unit of m_admission_sem.
            if (m_departed_count != 0) {
                m_registered_count -= m_departed_count;
                m_departed_count = 0;
            }
            wakes = all ? m_registered_count : 1;
            m_pending_wakes = wakes;
            m_registered_count -= wakes;
        } else {
            m_admission_sem.release(1); // 3.3
        }
    }
    LeaveCriticalSection(m_counters_lock); // 4.
    if (wakes != 0) {
        m_wake_sem.release(std::int32_t(wakes)); // 5. one release for the whole batch
    }
}

void condition_impl::do_wait()
{
    m_wake_sem.acquire(); // 1.
    account_for_return(true);
}

bool condition_impl::do_timed_wait(const xtime& deadline)
{
    // 1. Only the clock decides that the deadline has passed.
    const bool woken = m_wake_sem.acquire_until(deadline);
    account_for_return(woken);
    return woken; // 7.
}

// Steps 2 to 6 of both waits, numbered as in do_timed_wait; do_wait is the
// case woken == true, which never takes step 3.1.
void condition_impl::account_for_return(bool woken)
{
    EnterCriticalSection(m_counters_lock); // 2.
    m_live_count.fetch_sub(1, std::memory_order_relaxed);
    std::uint32_t was_pending = m_pending_wakes;
    const std::uint32_t was_departed = m_departed_count;
    if (was_pending != 0) {
        // 3.1 A waiter whose deadline passed leaves the batch's unit on
        // m_wake_sem. With m_registered_count at 0 every blocked waiter
        // belongs to the batch, so the unit is surplus: count it as departed,
        // for the closing waiter to take. Otherwise it lets one more blocked
        // waiter through, whose return step 3 counts against this batch in
        // place of this waiter's, or, once the batch has closed, as departed
        // (it is still in m_registered_count); either way the counters stay
        // exact, so nothing else changes here.
        if (!woken && m_registered_count == 0) {
            ++m_departed_count;
        }
        // 3.2, 3.3
        if (--m_pending_wakes == 0) {
            if (m_registered_count != 0) {
                m_admission_sem.release(1);
                was_pending = 0;
            } else {
                m_departed_count = 0; // nobody registered: all who departed were of this batch
            }
        }
    } else if (++m_departed_count == departed_limit) {
        // 4. A left-over unit, or a deadline with no batch open; the overflow
        // guard folds the departed out while no batch can open.
        m_admission_sem.acquire();
        m_registered_count -= m_departed_count;
        m_admission_sem.release(1);
        m_departed_count = 0;
    }
    LeaveCriticalSection(m_counters_lock); // 5.
    if (was_pending == 1) {
        // 6. Closing: take the units that departed waiters of this batch left
        // behind, then reopen registration.
        for (std::uint32_t unit = 0; unit < was_departed; ++unit) {
            m_wake_sem.acquire();
        }
        m_admission_sem.release(1);
    }
}

} // namespace detail
} // namespace torqa

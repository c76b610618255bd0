// The shared state of futures. Its lock is one word, held only to link or
// unlink a waiter or a continuation and to flip the status, never across a
// kernel call or user code. A waiter that must block lists a node on its own
// stack with its thread's event; the setter unlinks every node under the
// lock, marks each taken, and signals each one's event once after the lock
// is released. A timed waiter that gives up unlinks itself if it is still
// listed; if a setter took it already, it waits for that setter's signal,
// which is on its way, so that its event is left unsignalled.
#include "checked_calls.hpp"
#include "exception_line.hpp"
#include "lock_check.hpp"
#include "semaphores.hpp"
#include "task_handler.hpp"
#include "timed_wait.hpp"

#include <torqa/future.hpp>
#include <torqa/thread_pool.hpp>
#include <torqa/tss.hpp>

#include <windows.h>

#include <cstdio>

namespace torqa {

task_cancelled::task_cancelled()
    : std::runtime_error("task cancelled")
{
}
task_cancelled::task_cancelled(const task_cancelled& other) = default;
task_cancelled& task_cancelled::operator=(const task_cancelled& other) = default;
task_cancelled::~task_cancelled() = default;

namespace detail {
namespace {

// The default handler: the debug DLL says that an exception was lost, in one
// line, since the process goes on as if it had not happened.
void report_lost(std::exception_ptr lost, const char* origin)
{
#ifdef NDEBUG
    static_cast<void>(lost);
    static_cast<void>(origin);
#else
    char prefix[256];
    static_cast<void>(std::snprintf(prefix, sizeof prefix, "torqa: a task%s%s%s ended by an exception nobody took",
                                    origin == nullptr ? "" : " of \"", origin == nullptr ? "" : origin,
                                    origin == nullptr ? "" : "\""));
    write_exception_line(prefix, std::move(lost));
#endif
}

std::atomic<task_exception_handler> task_handler{&report_lost};

struct waiter {
    waiter* m_next;
    waiter* m_prev;
    // Null where the thread has no event: it then polls m_signalled.
    HANDLE m_event;
    // Set under the state's lock by the setter that unlinks it.
    bool m_taken;
    std::atomic<bool> m_signalled;
};

void close_event(void* event)
{
    close_handle(static_cast<HANDLE>(event));
}

// The calling thread's wait event, made at its first blocking wait and
// closed when it ends; null when none can be had.
HANDLE thread_event() noexcept
{
    try {
        static tss slot(&close_event);
        if (void* const kept = slot.get()) {
            return static_cast<HANDLE>(kept);
        }
        HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr); // a const HANDLE would read as a pointer to const
        if (made != nullptr && !slot.set(made)) {
            close_handle(made);
            return nullptr;
        }
        return made;
    } catch (...) {
        // No index for the slot: the waits poll.
        return nullptr;
    }
}

} // namespace

void tell_task_handler(const std::exception_ptr& lost, const char* origin) noexcept
{
    const task_exception_handler handler = task_handler.load();
    if (handler == nullptr) {
        return;
    }
    try {
        handler(lost, origin);
    } catch (...) {
        // Nobody is left to hear of it.
    }
}

state_core::state_core(destroy_function destroy) noexcept
    : m_destroy(destroy)
{
}

state_core::~state_core()
{
    lock_check::destroying(this);
}

void state_core::lock() noexcept
{
    // Held for a few instructions; on one processor the holder gets the CPU.
    for (unsigned spins = 0; m_locked.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins < 64) {
            __builtin_ia32_pause();
        } else {
            SwitchToThread();
        }
    }
}

void state_core::unlock() noexcept
{
    m_locked.store(false, std::memory_order_release);
}

void state_core::acquire(bool future) noexcept
{
    m_references.fetch_add(1, std::memory_order_relaxed);
    if (future) {
        m_futures.fetch_add(1, std::memory_order_relaxed);
    }
}

void state_core::release(bool future) noexcept
{
    // Told while this reference still keeps the state.
    const auto tell_if_lost = [this] {
        if (m_exception != nullptr && !m_retrieved.load() && !m_silent.exchange(true)) {
            tell_task_handler(m_exception, m_origin == nullptr ? nullptr : m_origin->c_str());
        }
    };
    if (future && m_futures.fetch_sub(1, std::memory_order_acq_rel) == 1 && is_ready()) {
        tell_if_lost();
    }
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        tell_if_lost();
        m_destroy(this);
    }
}

bool state_core::claim() noexcept
{
    int expected = pending;
    return m_status.compare_exchange_strong(expected, claimed, std::memory_order_acquire);
}

void state_core::unclaim() noexcept
{
    m_status.store(pending, std::memory_order_release);
}

void state_core::publish(std::exception_ptr stored) noexcept
{
    m_exception = std::move(stored);
    publish();
}

void state_core::publish() noexcept
{
    lock();
    m_status.store(ready, std::memory_order_release);
    auto* const woken = static_cast<waiter*>(std::exchange(m_waiters, nullptr));
    continuation_node* const fired = std::exchange(m_continuations, nullptr);
    for (waiter* w = woken; w != nullptr; w = w->m_next) {
        w->m_taken = true;
    }
    unlock();
    for (waiter* w = woken; w != nullptr;) {
        // The node goes as soon as its waiter sees the signal.
        waiter* const next = w->m_next;
        HANDLE event = w->m_event; // a const HANDLE would read as a pointer to const
        w->m_signalled.store(true, std::memory_order_release);
        if (event != nullptr) {
            const BOOL set = SetEvent(event);
            TORQA_ASSERT(set);
        }
        w = next;
    }
    // Registered newest first; run in the order they were registered.
    continuation_node* ordered = nullptr;
    for (continuation_node* c = fired; c != nullptr;) {
        continuation_node* const next = c->m_next;
        c->m_next = ordered;
        ordered = c;
        c = next;
    }
    while (ordered != nullptr) {
        continuation_node* const next = ordered->m_next;
        ordered->m_fire(ordered);
        ordered = next;
    }
}

void state_core::abandon() noexcept
{
    if (claim()) {
        m_silent.store(true);
        publish(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
}

void state_core::cancel() noexcept
{
    if (claim()) {
        m_silent.store(true);
        try {
            publish(std::make_exception_ptr(task_cancelled()));
        } catch (...) {
            // No room for the message: the exception that says so instead.
            publish(std::current_exception());
        }
    }
}

std::exception_ptr state_core::exception(bool retrieve) noexcept
{
    if (retrieve && m_exception != nullptr) {
        m_retrieved.store(true);
    }
    return m_exception;
}

void state_core::add_continuation(continuation_node* node) noexcept
{
    lock();
    if (!is_ready()) {
        node->m_next = m_continuations;
        m_continuations = node;
        unlock();
        return;
    }
    unlock();
    node->m_fire(node);
}

void state_core::set_pool(thread_pool* pool, task_node* task) noexcept
{
    m_pool = pool;
    m_task = task;
    if (pool != nullptr) {
        m_origin = pool->m_origin;
    }
}

void state_core::wait(const char* file, unsigned line) noexcept
{
    while (!is_ready()) {
        wait_or_help(nullptr, file, line);
    }
}

bool state_core::wait_until(const xtime& deadline) noexcept
{
    const xtime target = normalised(deadline);
    for (;;) {
        wait_or_help(&target, nullptr, 0);
        if (is_ready()) {
            return true;
        }
        xtime now;
        xtime_get(&now, xtime_utc);
        if (xtime_compare(target, now) <= 0) {
            return false;
        }
    }
}

void state_core::wait_or_help(const xtime* deadline, const char* file, unsigned line) noexcept
{
    if (is_ready()) {
        return;
    }
    // A worker waiting for a task still queued in its own pool runs it.
    if (m_pool != nullptr && m_pool->run_here(m_task)) {
        // Run here: the task has stored its result.
        return;
    }
    if (spin_then_queue([this] { return is_ready(); })) {
        return;
    }
    // Counts as taking the task's completion, which its worker holds while
    // it runs: the order checks then see a wait cycle.
    if (file != nullptr) {
        note_lock_site(file, line);
    }
    lock_check::acquisition check(this, lock_check::kind::plain,
                                  deadline == nullptr ? lock_check::attempt::blocking : lock_check::attempt::timed);
    static_cast<void>(wait_listed(deadline));
    check.done(false);
}

namespace {

// One wait of a listed waiter, by its event or, without one, by polling
// each millisecond; WAIT_OBJECT_0 once a setter has taken it.
DWORD wait_step(waiter& self, std::uint32_t interval) noexcept
{
    if (self.m_event != nullptr) {
        return wait_at_most(self.m_event, interval);
    }
    for (std::uint32_t waited = 0;; ++waited) {
        if (self.m_signalled.load(std::memory_order_acquire)) {
            return WAIT_OBJECT_0;
        }
        if (interval != INFINITE && waited >= interval) {
            return WAIT_TIMEOUT;
        }
        Sleep(1);
    }
}

} // namespace

bool state_core::unlist(void* listed) noexcept
{
    auto& self = *static_cast<waiter*>(listed);
    lock();
    const bool still_listed = !self.m_taken;
    if (still_listed) {
        if (self.m_prev == nullptr) {
            m_waiters = self.m_next;
        } else {
            self.m_prev->m_next = self.m_next;
        }
        if (self.m_next != nullptr) {
            self.m_next->m_prev = self.m_prev;
        }
    }
    unlock();
    return still_listed;
}

bool state_core::wait_listed(const xtime* deadline) noexcept
{
    waiter self{nullptr, nullptr, thread_event(), false, {false}};
    lock();
    if (is_ready()) {
        unlock();
        return true;
    }
    self.m_next = static_cast<waiter*>(m_waiters);
    if (self.m_next != nullptr) {
        self.m_next->m_prev = &self;
    }
    // cppcheck-suppress danglingLifetime ; the waiter is off the list before it returns
    m_waiters = &self;
    unlock();
    if (deadline != nullptr) {
        if (detail::wait_until(*deadline, [&self](std::uint32_t interval) { return wait_step(self, interval); }) ==
            WAIT_OBJECT_0) {
            return true;
        }
        if (unlist(&self)) {
            return false;
        }
    }
    // Woken, or taken by a setter whose signal is on its way.
    while (wait_step(self, INFINITE) != WAIT_OBJECT_0) {
    }
    return true;
}

} // namespace detail

task_exception_handler set_task_exception_handler(task_exception_handler handler) noexcept
{
    return detail::task_handler.exchange(handler);
}

} // namespace torqa

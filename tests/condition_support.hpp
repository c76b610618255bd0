// What the tests of the condition core share: a probe of the calls the core
// makes on its kernel objects, a fixture of a core watched by one, and a
// waiter thread that blocks when told to.
#ifndef TORQA_TESTS_CONDITION_SUPPORT_HPP
#define TORQA_TESTS_CONDITION_SUPPORT_HPP

#include <torqa/condition.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <functional>
#include <utility>
#include <vector>

namespace condition_test {

using mutex_test::event;
using mutex_test::test_thread;
using torqa::xtime;
using torqa::detail::condition_impl;

const xtime long_ago = {1000, 0};

class lock_guard {
public:
    explicit lock_guard(CRITICAL_SECTION& section)
        : m_section(section)
    {
        EnterCriticalSection(&m_section);
    }
    ~lock_guard() { LeaveCriticalSection(&m_section); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

// Watches the calls that the library makes on the OS objects of the cores
// constructed while it exists: the kernel semaphores of the admission and
// wake semaphores, told apart by the order of their making (in pairs: a
// mutex kind that makes two before the core does is forgotten), and the
// counters lock's
// critical section, known by the address its initialisation was given.
// The semaphores make a kernel call only for a thread that must sleep and
// for a release that finds one counted as sleeping, so the cases that look
// at wakes have their waiters blocked first. Optionally it fails a
// semaphore's creation, answers a timed wait on the wake semaphore with a
// time-out of its own, or runs a step on a thread just after it gives the
// counters lock back.
class core_probe {
public:
    enum object { admission, wake, counters, other };

    core_probe()
        : m_create_sem("CreateSemaphoreA",
                       [this](LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) -> HANDLE {
                           // A core makes the admission semaphore's, then the wake semaphore's.
                           const object which = m_create_sem.calls() % 2 == 1 ? admission : wake;
                           if (m_fail_creation[which]) {
                               return nullptr;
                           }
                           return created(which, m_create_sem.original()(sa, initial, maximum, name));
                       })
        , m_init_lock("InitializeCriticalSection",
                      [this](LPCRITICAL_SECTION section) {
                          m_init_lock.original()(section);
                          created(counters, section);
                      })
        , m_enter_lock("EnterCriticalSection",
                       [this](LPCRITICAL_SECTION section) {
                           if (section == handle(counters)) {
                               run(m_before_counters);
                           }
                           record(m_waits, section, GetCurrentThreadId());
                           m_enter_lock.original()(section);
                       })
        , m_leave_lock("LeaveCriticalSection",
                       [this](LPCRITICAL_SECTION section) {
                           m_leave_lock.original()(section);
                           if (section == handle(counters)) {
                               run(m_after_counters);
                           }
                       })
        , m_delete_lock("DeleteCriticalSection",
                        [this](LPCRITICAL_SECTION section) {
                            record(m_closes, section, 0);
                            m_delete_lock.original()(section);
                        })
        , m_release("ReleaseSemaphore",
                    [this](HANDLE h, LONG count, LPLONG previous) {
                        record(m_releases, h, DWORD(count));
                        return m_release.original()(h, count, previous);
                    })
        , m_wait("WaitForSingleObject",
                 [this](HANDLE h, DWORD ms) -> DWORD {
                     record(m_waits, h, ms);
                     if (h == handle(wake) && ms != INFINITE && m_timeout && m_timeout()) {
                         return WAIT_TIMEOUT;
                     }
                     return m_wait.original()(h, ms);
                 })
        , m_close("CloseHandle", [this](HANDLE h) {
            record(m_closes, h, 0);
            return m_close.original()(h);
        })
    {
        InitializeCriticalSection(&m_lock);
    }
    ~core_probe() { DeleteCriticalSection(&m_lock); }
    core_probe(const core_probe&) = delete;
    core_probe& operator=(const core_probe&) = delete;

    // Creations of the semaphore `which` return null from now on.
    void fail_creation(object which) { m_fail_creation[which] = true; }
    // Timed waits on the wake semaphore for which `timeout` returns true
    // time out at once, whatever the semaphore holds.
    void time_out_when(std::function<bool()> timeout) { m_timeout = std::move(timeout); }
    // `step` runs on the calling thread each time it is about to take the
    // counters lock, or has given it back, until it is replaced; it decides
    // itself whether to act.
    void before_counters_take(std::function<void()> step)
    {
        lock_guard g(m_lock);
        m_before_counters = std::move(step);
    }
    void after_counters_release(std::function<void()> step)
    {
        lock_guard g(m_lock);
        m_after_counters = std::move(step);
    }

    const void* handle(object which) const
    {
        lock_guard g(m_lock);
        return m_handles[which];
    }
    // The counts of each kernel release of `which`, in order.
    std::vector<DWORD> releases(object which) const { return of(m_releases, which); }
    // The time limit of each kernel wait on a semaphore `which`, in order;
    // for the counters lock, the thread of each time it was taken.
    std::vector<DWORD> waits(object which) const { return of(m_waits, which); }
    // Whether `count` waits on `which` have been entered, within the bound:
    // a waiter that has entered its kernel wait on the wake semaphore is
    // counted as sleeping, so a release hands it a kernel unit.
    bool entered(object which, std::size_t count) const
    {
        for (DWORD ms = 0; ms < mutex_test::bound_ms; ++ms) {
            if (waits(which).size() >= count) {
                return true;
            }
            Sleep(1);
        }
        return false;
    }
    // The objects closed, in order.
    std::vector<object> closed() const
    {
        lock_guard g(m_lock);
        std::vector<object> result;
        for (const call& c : m_closes) {
            result.push_back(which(c.handle));
        }
        return result;
    }
    long creations() const { return m_create_sem.calls() + m_init_lock.calls(); }

private:
    struct call {
        const void* handle;
        DWORD value;
    };

    // Runs a copy of `step`, so that it can block without the probe's lock.
    void run(const std::function<void()>& step) const
    {
        std::function<void()> copy;
        {
            lock_guard g(m_lock);
            copy = step;
        }
        if (copy) {
            copy();
        }
    }
    HANDLE created(object which, HANDLE h)
    {
        lock_guard g(m_lock);
        m_handles[which] = h;
        return h;
    }
    void created(object which, LPCRITICAL_SECTION section)
    {
        lock_guard g(m_lock);
        m_handles[which] = section;
    }
    void record(std::vector<call>& calls, const void* h, DWORD value)
    {
        lock_guard g(m_lock);
        calls.push_back({h, value});
    }
    object which(const void* h) const
    {
        for (int i = admission; i < other; ++i) {
            if (h == m_handles[i]) {
                return object(i);
            }
        }
        return other;
    }
    std::vector<DWORD> of(const std::vector<call>& calls, object wanted) const
    {
        lock_guard g(m_lock);
        std::vector<DWORD> result;
        for (const call& c : calls) {
            if (which(c.handle) == wanted) {
                result.push_back(c.value);
            }
        }
        return result;
    }

    mutable CRITICAL_SECTION m_lock;
    const void* m_handles[3] = {};
    bool m_fail_creation[3] = {};
    std::function<bool()> m_timeout;
    std::function<void()> m_before_counters;
    std::function<void()> m_after_counters;
    std::vector<call> m_releases;
    std::vector<call> m_waits;
    std::vector<call> m_closes;
    TORQA_HOOK(CreateSemaphoreA) m_create_sem;
    TORQA_HOOK(InitializeCriticalSection) m_init_lock;
    TORQA_HOOK(EnterCriticalSection) m_enter_lock;
    TORQA_HOOK(LeaveCriticalSection) m_leave_lock;
    TORQA_HOOK(DeleteCriticalSection) m_delete_lock;
    TORQA_HOOK(ReleaseSemaphore) m_release;
    TORQA_HOOK(WaitForSingleObject) m_wait;
    TORQA_HOOK(CloseHandle) m_close;
};

using units = std::vector<DWORD>;

// A waiter on its own thread that registers at once and blocks only when
// told to, so that a batch can be opened while it has not yet taken a wake.
class waiter {
public:
    // With a deadline the waiter makes a timed wait to it.
    explicit waiter(condition_impl& core, const xtime* deadline = nullptr)
        : m_thread([this, &core, deadline] {
            core.enter_wait();
            m_registered.set();
            m_go.wait();
            m_woken = deadline ? core.do_timed_wait(*deadline) : (core.do_wait(), true);
            m_returned.set();
        })
    {
        EXPECT_TRUE(m_registered.wait());
    }
    ~waiter()
    {
        m_go.set();
        m_thread.join();
    }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    void block() { m_go.set(); }
    bool returned_within(DWORD ms) { return m_returned.wait(ms); }
    bool woken() const { return m_woken; }

private:
    event m_registered;
    event m_go;
    event m_returned;
    bool m_woken = false;
    test_thread m_thread;
};

// A core watched by a probe. Its cases play several waiters on one thread
// where the order must be exact: each core call takes and gives back the
// core's locks before it returns, so only blocking needs real threads.
class core : public ::testing::Test {
protected:
    units wakes_released() const { return m_probe.releases(core_probe::wake); }

    // Registration is open: another thread registers and leaves by a past
    // deadline, within the bound.
    bool registration_open()
    {
        event registered;
        test_thread other([&] {
            m_core.enter_wait();
            registered.set();
            m_core.do_timed_wait(long_ago);
        });
        const bool open = registered.wait();
        EXPECT_TRUE(other.join());
        return open;
    }

    // Blocks until `count` waits on the wake semaphore have been entered in
    // all, within the bound.
    void until_sleeping(std::size_t count) { EXPECT_TRUE(m_probe.entered(core_probe::wake, count)); }

    // No wake is left on the wake semaphore and nobody is registered: a new
    // waiter sleeps in the kernel, and the next notify_one lets it through
    // with one kernel release of one wake.
    bool no_wake_left()
    {
        units expected = wakes_released();
        expected.push_back(1);
        const std::size_t waits = m_probe.waits(core_probe::wake).size();
        waiter w(m_core);
        w.block();
        const bool slept = m_probe.entered(core_probe::wake, waits + 1);
        m_core.notify_one();
        EXPECT_TRUE(w.returned_within(mutex_test::bound_ms));
        EXPECT_EQ(wakes_released(), expected);
        return slept;
    }

    // Runs `notify` while another waiter, registered before it, leaves by
    // its deadline in the notifier's window between giving the counters
    // lock back and releasing the wakes: the waiter accounts for a wake it
    // never took while the batch is open.
    void notify_while_a_waiter_leaves(const std::function<void()>& notify)
    {
        event registered;
        event go;
        event left;
        bool woken = true;
        test_thread leaving([&] {
            m_core.enter_wait();
            registered.set();
            EXPECT_TRUE(go.wait());
            woken = m_core.do_timed_wait(long_ago);
            left.set();
        });
        EXPECT_TRUE(registered.wait());
        const DWORD notifier = GetCurrentThreadId();
        bool done = false;
        m_probe.after_counters_release([&] {
            if (GetCurrentThreadId() == notifier && !done) {
                done = true;
                go.set();
                EXPECT_TRUE(left.wait());
            }
        });
        notify();
        m_probe.after_counters_release(nullptr);
        EXPECT_TRUE(done);
        EXPECT_TRUE(leaving.join());
        EXPECT_FALSE(woken);
    }

    core_probe m_probe;
    condition_impl m_core;
};

} // namespace condition_test

#endif

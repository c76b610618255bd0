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

// Watches the calls that the library makes on the kernel objects of the
// cores constructed while it exists, telling the three objects apart by the
// handles their creations returned; optionally fails a creation or answers a
// timed wait on the wake semaphore with a time-out of its own.
class core_probe {
public:
    enum object { admission, wake, counters, other };

    core_probe()
        : m_create_sem("CreateSemaphoreA",
                       [this](LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) -> HANDLE {
                           const object which = maximum == 1 ? admission : wake;
                           if (m_fail_creation[which]) {
                               return nullptr;
                           }
                           return created(which, m_create_sem.original()(sa, initial, maximum, name));
                       })
        , m_create_mutex("CreateMutexA",
                         [this](LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCSTR name) -> HANDLE {
                             if (m_fail_creation[counters]) {
                                 return nullptr;
                             }
                             return created(counters, m_create_mutex.original()(sa, owned, name));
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

    // Creations of `which` return null from now on.
    void fail_creation(object which) { m_fail_creation[which] = true; }
    // Timed waits on the wake semaphore for which `timeout` returns true
    // time out at once, whatever the semaphore holds: a deadline passing
    // just before a wake arrives.
    void time_out_when(std::function<bool()> timeout) { m_timeout = std::move(timeout); }

    HANDLE handle(object which) const
    {
        lock_guard g(m_lock);
        return m_handles[which];
    }
    // The counts of each release of `which`, in order.
    std::vector<DWORD> releases(object which) const { return of(m_releases, which); }
    // The time limit of each wait on `which`, in order.
    std::vector<DWORD> waits(object which) const { return of(m_waits, which); }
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
    long creations() const { return m_create_sem.calls() + m_create_mutex.calls(); }

private:
    struct call {
        HANDLE handle;
        DWORD value;
    };

    HANDLE created(object which, HANDLE h)
    {
        lock_guard g(m_lock);
        m_handles[which] = h;
        return h;
    }
    void record(std::vector<call>& calls, HANDLE h, DWORD value)
    {
        lock_guard g(m_lock);
        calls.push_back({h, value});
    }
    object which(HANDLE h) const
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
    HANDLE m_handles[3] = {};
    bool m_fail_creation[3] = {};
    std::function<bool()> m_timeout;
    std::vector<call> m_releases;
    std::vector<call> m_waits;
    std::vector<call> m_closes;
    TORQA_HOOK(CreateSemaphoreA) m_create_sem;
    TORQA_HOOK(CreateMutexA) m_create_mutex;
    TORQA_HOOK(ReleaseSemaphore) m_release;
    TORQA_HOOK(WaitForSingleObject) m_wait;
    TORQA_HOOK(CloseHandle) m_close;
};

using units = std::vector<DWORD>;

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

    core_probe m_probe;
    condition_impl m_core;
};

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

} // namespace condition_test

#endif

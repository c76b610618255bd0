// The raw Win32 objects that the peers lock, each owned from construction
// to destruction.
#ifndef TORQA_BENCH_PEERS_HPP
#define TORQA_BENCH_PEERS_HPP

#include <windows.h>

#include <stdexcept>

namespace torqa_bench {

// Wraps four Windows synchronization objects in classes that cannot be copied, since a copy would
// close the same handle twice or duplicate a live lock's state. Three offer lock, try_lock and
// unlock, the names std::unique_lock calls; the semaphore counts through release and wait instead.
// The critical section and the SRW lock live inside their wrappers, while the other two are kernel
// handles.
class critical_section {
public:
    critical_section() { InitializeCriticalSection(&m_section); }
    ~critical_section() { DeleteCriticalSection(&m_section); }
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;
    void lock() { EnterCriticalSection(&m_section); }
    // Also succeeds when the calling thread already owns the section, and each success then needs
    // its own unlock().
    bool try_lock() { return TryEnterCriticalSection(&m_section) != 0; }
    void unlock() { LeaveCriticalSection(&m_section); }
    CRITICAL_SECTION* get() { return &m_section; }

private:
    CRITICAL_SECTION m_section;
};

class kernel_mutex {
public:
    kernel_mutex()
        : m_handle(CreateMutexA(nullptr, FALSE, nullptr))
    {
        // Throwing here keeps the destructor from running, so CloseHandle never gets a null
        // handle.
        if (m_handle == nullptr) {
            throw std::runtime_error("cannot create a kernel mutex");
        }
    }
    ~kernel_mutex() { CloseHandle(m_handle); }
    kernel_mutex(const kernel_mutex&) = delete;
    kernel_mutex& operator=(const kernel_mutex&) = delete;
    void lock() { WaitForSingleObject(m_handle, INFINITE); }
    bool try_lock() { return WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0; }
    void unlock() { ReleaseMutex(m_handle); }
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Not recursive: a thread that calls lock() while it already holds the lock deadlocks.
class srw_lock {
public:
    srw_lock() = default;
    srw_lock(const srw_lock&) = delete;
    srw_lock& operator=(const srw_lock&) = delete;
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    void lock_shared() { AcquireSRWLockShared(&m_lock); }
    void unlock_shared() { ReleaseSRWLockShared(&m_lock); }
    SRWLOCK* get() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class semaphore {
public:
    // With the default initial count of 0, the first wait() blocks until a release().
    explicit semaphore(LONG initial = 0, LONG maximum = 0x7FFFFFFF)
        : m_handle(CreateSemaphoreA(nullptr, initial, maximum, nullptr))
    {
        if (m_handle == nullptr) {
            throw std::runtime_error("cannot create a semaphore");
        }
    }
    ~semaphore() { CloseHandle(m_handle); }
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;
    void release(LONG count = 1) { ReleaseSemaphore(m_handle, count, nullptr); }
    // Hands back the raw result: WAIT_OBJECT_0 when a unit was taken, WAIT_TIMEOUT when ms ran out
    // first.
    DWORD wait(DWORD ms = INFINITE) { return WaitForSingleObject(m_handle, ms); }
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace torqa_bench

#endif

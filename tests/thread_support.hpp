// Observers for the thread tests, built on the import patches of
// support/inject.hpp: the threads torqa.dll starts, the OS objects it opens
// and closes, and the objects it deletes. Each is installed and removed on
// the test's main thread while no thread of the library is inside the
// patched calls; their records are safe to fill from any thread.
#ifndef TORQA_TESTS_THREAD_SUPPORT_HPP
#define TORQA_TESTS_THREAD_SUPPORT_HPP

#include <windows.h>

#include <process.h>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torqa_test {

// Upper bound of every wait in the thread tests; only a broken library gets
// near it.
constexpr DWORD patience_ms = 30000;

// A plain lock over a critical section, for the observers' records.
class record_lock {
public:
    record_lock() { InitializeCriticalSection(&m_section); }
    ~record_lock() { DeleteCriticalSection(&m_section); }
    record_lock(const record_lock&) = delete;
    record_lock& operator=(const record_lock&) = delete;

    template <class F> auto under(F f) -> decltype(f())
    {
        EnterCriticalSection(&m_section);
        struct leave {
            CRITICAL_SECTION* section;
            ~leave() { LeaveCriticalSection(section); }
        } guard{&m_section};
        return f();
    }

private:
    CRITICAL_SECTION m_section;
};

// A manual-reset event for handshakes between a test and its threads.
class event {
public:
    event()
        : m_handle(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~event() { CloseHandle(m_handle); }
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set() { SetEvent(m_handle); }
    // True once set; false if that took longer than `ms`.
    bool wait(DWORD ms = patience_ms) const { return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_handle;
};

// Every thread torqa.dll starts through _beginthreadex: the handle the
// library got and a duplicate of it that outlives the library's, so a test
// can see when the thread ends and read its exit code. With refuse(true),
// _beginthreadex fails and starts nothing.
class started_threads {
public:
    using hook_type = TORQA_HOOK(_beginthreadex);

    started_threads()
        : m_hook("_beginthreadex",
                 [this](void* security, unsigned stack, unsigned(__stdcall* start)(void*), void* argument,
                        unsigned flags, unsigned* id) -> std::uintptr_t {
                     if (m_refuse) {
                         return 0;
                     }
                     const std::uintptr_t handle = m_hook.original()(security, stack, start, argument, flags, id);
                     if (handle != 0) {
                         HANDLE duplicate = nullptr;
                         DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(),
                                         &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS);
                         m_lock.under([&] { m_started.push_back({reinterpret_cast<HANDLE>(handle), duplicate}); });
                     }
                     return handle;
                 })
    {
    }
    ~started_threads()
    {
        for (const entry& e : m_started) {
            CloseHandle(e.duplicate);
        }
    }

    void refuse(bool refuse) { m_refuse = refuse; }
    long attempts() const { return m_hook.calls(); }
    std::size_t count()
    {
        return m_lock.under([&] { return m_started.size(); });
    }
    HANDLE library_handle(std::size_t i)
    {
        return m_lock.under([&] { return m_started.at(i).library; });
    }
    // True once the thread has ended; false if it takes longer than `ms`.
    bool ended(std::size_t i, DWORD ms = patience_ms) { return WaitForSingleObject(duplicate(i), ms) == WAIT_OBJECT_0; }
    bool running(std::size_t i) { return WaitForSingleObject(duplicate(i), 0) == WAIT_TIMEOUT; }
    DWORD exit_code(std::size_t i)
    {
        DWORD code = 0xDEADBEEF;
        GetExitCodeThread(duplicate(i), &code);
        return code;
    }

private:
    struct entry {
        HANDLE library;
        HANDLE duplicate;
    };
    HANDLE duplicate(std::size_t i)
    {
        return m_lock.under([&] { return m_started.at(i).duplicate; });
    }

    record_lock m_lock;
    std::vector<entry> m_started;
    volatile bool m_refuse = false;
    hook_type m_hook;
};

// The library's kernel semaphores and mutexes, the handles it closes and its
// critical sections, to see that a failure leaves nothing behind. With
// refuse_semaphores(true), CreateSemaphoreA fails.
class os_object_ledger {
public:
    os_object_ledger()
        : m_semaphores("CreateSemaphoreA",
                       [this](SECURITY_ATTRIBUTES* security, LONG initial, LONG maximum, const char* name) -> HANDLE {
                           if (m_refuse_semaphores) {
                               return nullptr;
                           }
                           return opened(m_semaphores.original()(security, initial, maximum, name));
                       })
        , m_mutexes("CreateMutexA",
                    [this](SECURITY_ATTRIBUTES* security, BOOL owned, const char* name) -> HANDLE {
                        return opened(m_mutexes.original()(security, owned, name));
                    })
        , m_closes("CloseHandle",
                   [this](HANDLE handle) -> BOOL {
                       m_lock.under([&] { ++m_close_counts[handle]; });
                       return m_closes.original()(handle);
                   })
        , m_initialised("InitializeCriticalSection",
                        [this](CRITICAL_SECTION* section) {
                            m_lock.under([&] { m_sections.insert(section); });
                            m_initialised.original()(section);
                        })
        , m_deleted("DeleteCriticalSection", [this](CRITICAL_SECTION* section) {
            m_deleted.original()(section);
            m_lock.under([&] { m_sections.erase(section); });
        })
    {
    }

    void refuse_semaphores(bool refuse) { m_refuse_semaphores = refuse; }
    long semaphore_attempts() const { return m_semaphores.calls(); }

    int closes(HANDLE handle)
    {
        return m_lock.under([&] {
            const auto it = m_close_counts.find(handle);
            return it == m_close_counts.end() ? 0 : it->second;
        });
    }
    // Semaphores and mutexes opened in the scope and not closed exactly once.
    std::size_t unbalanced_objects()
    {
        return m_lock.under([&] {
            return std::size_t(std::count_if(m_objects.begin(), m_objects.end(), [&](HANDLE h) {
                const auto it = m_close_counts.find(h);
                return it == m_close_counts.end() || it->second != 1;
            }));
        });
    }
    std::size_t live_sections()
    {
        return m_lock.under([&] { return m_sections.size(); });
    }

private:
    HANDLE opened(HANDLE handle)
    {
        if (handle != nullptr) {
            m_lock.under([&] {
                m_objects.push_back(handle);
                m_close_counts.erase(handle);
            });
        }
        return handle;
    }

    record_lock m_lock;
    std::vector<HANDLE> m_objects;
    std::map<HANDLE, int> m_close_counts;
    std::set<CRITICAL_SECTION*> m_sections;
    volatile bool m_refuse_semaphores = false;
    TORQA_HOOK(CreateSemaphoreA) m_semaphores;
    TORQA_HOOK(CreateMutexA) m_mutexes;
    TORQA_HOOK(CloseHandle) m_closes;
    TORQA_HOOK(InitializeCriticalSection) m_initialised;
    TORQA_HOOK(DeleteCriticalSection) m_deleted;
};

// One of the ways a thread start fails, injected for a scope: no thread, no
// storage for the handshake's mutex, or no semaphore for its condition. The
// allocation failure fails every allocation of torqa.dll until end().
enum class start_fault { thread_start, handshake_mutex, handshake_condition };

class injected_start_fault {
public:
    injected_start_fault(start_fault fault, started_threads& threads, os_object_ledger& objects)
    {
        switch (fault) {
        case start_fault::thread_start:
            threads.refuse(true);
            break;
        case start_fault::handshake_mutex:
            m_no_memory.emplace();
            break;
        case start_fault::handshake_condition:
            objects.refuse_semaphores(true);
            break;
        }
    }
    void end() { m_no_memory.reset(); }

private:
    std::optional<allocation_failure> m_no_memory;
};

// torqa.dll's heap: the blocks it allocates and frees while the log is
// installed, in order; a block freed and then allocated again counts as new.
// With fail_allocation(n), its n-th allocation from the log's start (counted
// from 0) throws std::bad_alloc.
class heap_log {
public:
    heap_log()
        : m_new(sizeof(std::size_t) == 4 ? "_Znwj" : "_Znwy",
                [this](std::size_t size) -> void* {
                    const long index = InterlockedIncrement(&m_count) - 1;
                    if (index == m_fail_index) {
                        throw std::bad_alloc();
                    }
                    void* const p = m_new.original()(size);
                    m_lock.under([&] {
                        m_live.insert(p);
                        // An earlier block at this address is no longer of interest.
                        m_deleted.erase(std::remove(m_deleted.begin(), m_deleted.end(), p), m_deleted.end());
                    });
                    return p;
                })
        , m_delete(sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy", [this](void* p, std::size_t size) {
            m_lock.under([&] {
                if (m_live.erase(p) == 0) {
                    ++m_foreign;
                }
                m_deleted.push_back(p);
            });
            m_delete.original()(p, size);
        })
    {
    }

    void fail_allocation(long index) { m_fail_index = index; }
    long allocations() const { return m_new.calls(); }
    // Blocks allocated under the log and not freed yet.
    std::size_t live()
    {
        return m_lock.under([&] { return m_live.size(); });
    }
    // The blocks of `among` that were freed, in the order they were freed.
    std::vector<const void*> deleted(const std::vector<const void*>& among)
    {
        return m_lock.under([&] {
            std::vector<const void*> found;
            for (const void* p : m_deleted) {
                if (std::find(among.begin(), among.end(), p) != among.end()) {
                    found.push_back(p);
                }
            }
            return found;
        });
    }
    // Blocks freed that were not allocated under the log.
    std::size_t foreign_deletions()
    {
        return m_lock.under([&] { return m_foreign; });
    }

private:
    record_lock m_lock;
    std::set<const void*> m_live;
    std::vector<const void*> m_deleted;
    std::size_t m_foreign = 0;
    volatile long m_fail_index = -1;
    LONG m_count = 0;
    hook<void*(__cdecl*)(std::size_t), struct heap_log_new_tag> m_new;
    hook<void(__cdecl*)(void*, std::size_t), struct heap_log_delete_tag> m_delete;
};

// The child program's standard error and standard output, and its exit code.
struct child_run {
    std::string error_text;
    std::string output_text;
    DWORD code = 0xDEADBEEF;
};

inline std::string read_all(HANDLE pipe)
{
    std::string text;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// Runs `program`, from the test program's own folder, with `argument`, and
// waits up to a minute for it to end.
inline child_run run_child(const char* program, const char* argument)
{
    child_run run;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    EXPECT_GT(length, 0u);
    std::string child(path, length);
    child = child.substr(0, child.find_last_of("\\/") + 1) + program;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE error_read = nullptr;
    HANDLE error_write = nullptr;
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    EXPECT_TRUE(CreatePipe(&error_read, &error_write, &inherited, 0));
    EXPECT_TRUE(CreatePipe(&output_read, &output_write, &inherited, 0));
    SetHandleInformation(error_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_write;
    startup.hStdError = error_write;
    std::string command = "\"" + child + "\" " + argument;
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    EXPECT_TRUE(created) << child;
    CloseHandle(error_write);
    CloseHandle(output_write);
    if (created) {
        // Small output: the pipes' buffers hold it all until the child ends.
        const DWORD res = WaitForSingleObject(process.hProcess, 60000);
        if (res != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 10000);
        }
        EXPECT_EQ(res, WAIT_OBJECT_0) << "the child did not end";
        GetExitCodeProcess(process.hProcess, &run.code);
        run.error_text = read_all(error_read);
        run.output_text = read_all(output_read);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(error_read);
    CloseHandle(output_read);
    return run;
}

} // namespace torqa_test

#endif

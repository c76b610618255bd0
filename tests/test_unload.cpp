// torqa.dll loaded and unloaded by the test itself: its entry routine and
// what process detach does with the threads' exit lists.
#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace {

using register_function = std::int32_t (*)(void (*)());
using entry_routine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// Which exit functions ran, in order, on any thread.
class call_log {
public:
    call_log() { InitializeCriticalSection(&m_lock); }
    ~call_log() { DeleteCriticalSection(&m_lock); }
    void add(int id)
    {
        EnterCriticalSection(&m_lock);
        m_ids.push_back(id);
        LeaveCriticalSection(&m_lock);
    }
    std::vector<int> ids()
    {
        EnterCriticalSection(&m_lock);
        std::vector<int> copy = m_ids;
        LeaveCriticalSection(&m_lock);
        return copy;
    }

private:
    CRITICAL_SECTION m_lock;
    std::vector<int> m_ids;
};

call_log* log_in_use = nullptr;

template <int Id> void logged()
{
    log_in_use->add(Id);
}

class unloaded_library : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_in_use = &m_log;
        m_module = LoadLibraryA("torqa.dll");
        ASSERT_NE(m_module, nullptr);
        m_register =
            reinterpret_cast<register_function>(reinterpret_cast<void*>(GetProcAddress(m_module, "on_thread_exit")));
        ASSERT_NE(m_register, nullptr);
    }
    void TearDown() override
    {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
        log_in_use = nullptr;
    }
    void unload()
    {
        ASSERT_TRUE(FreeLibrary(m_module));
        m_module = nullptr;
    }
    entry_routine entry() const
    {
        auto* const base = reinterpret_cast<BYTE*>(m_module);
        const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        return reinterpret_cast<entry_routine>(base + nt->OptionalHeader.AddressOfEntryPoint);
    }

    call_log m_log;
    HMODULE m_module = nullptr;
    register_function m_register = nullptr;
};

// Process attach is the loader's own call: LoadLibrary succeeds only when the
// entry routine returns nonzero for it. After a process detach made here the
// module's static objects are gone, so nothing of it is used again.
TEST_F(unloaded_library, the_entry_routine_returns_1_for_every_reason_code_and_acts_on_detach)
{
    const entry_routine call = entry();
    const HINSTANCE module = m_module;
    torqa_test::allocation_ledger ledger;
    ledger.keep_after_unload();
    ASSERT_EQ(m_register(&logged<1>), 0);
    EXPECT_EQ(call(module, DLL_THREAD_ATTACH, nullptr), 1);
    EXPECT_TRUE(m_log.ids().empty());
    // Thread detach runs and discards the calling thread's list.
    EXPECT_EQ(call(module, DLL_THREAD_DETACH, nullptr), 1);
    EXPECT_EQ(m_log.ids(), std::vector<int>{1});
    EXPECT_EQ(call(module, DLL_THREAD_DETACH, nullptr), 1);
    EXPECT_EQ(m_log.ids(), std::vector<int>{1});
    for (DWORD reason : {4ul, 5ul, 7ul, 100ul, 0x7FFFFFFFul, 0xFFFFFFFFul}) {
        EXPECT_EQ(call(module, reason, nullptr), 1) << reason;
    }
    EXPECT_EQ(m_log.ids(), std::vector<int>{1});
    // Process detach runs the caller's functions and tears the state down.
    ASSERT_EQ(m_register(&logged<2>), 0);
    ASSERT_EQ(m_register(&logged<3>), 0);
    EXPECT_EQ(call(module, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(m_log.ids(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(ledger.live(), 0);
    // The loader's own detach at unload does not tear down a second time.
    unload();
    EXPECT_EQ(m_log.ids(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(ledger.unknown_frees(), 0);
}

// A thread that registers two functions and then waits until it is let go.
struct waiting_thread {
    register_function on_exit;
    HANDLE registered;
    HANDLE go_on;
    std::int32_t results[2];
    DWORD wait;

    static DWORD WINAPI run(void* context)
    {
        waiting_thread& self = *static_cast<waiting_thread*>(context);
        self.results[0] = self.on_exit(&logged<20>);
        self.results[1] = self.on_exit(&logged<21>);
        SetEvent(self.registered);
        self.wait = WaitForSingleObject(self.go_on, 30000);
        return 0;
    }
};

TEST_F(unloaded_library, runs_only_the_unloading_threads_functions_and_destroys_every_list_once)
{
    torqa_test::allocation_ledger ledger;
    ledger.keep_after_unload();
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        EXPECT_EQ(m_register(&logged<10>), 0);
        EXPECT_EQ(m_register(&logged<11>), 0);
    }));
    EXPECT_EQ(m_log.ids(), (std::vector<int>{11, 10}));

    waiting_thread alive{m_register,
                         CreateEventA(nullptr, TRUE, FALSE, nullptr),
                         CreateEventA(nullptr, TRUE, FALSE, nullptr),
                         {-1, -1},
                         WAIT_FAILED};
    ASSERT_NE(alive.registered, nullptr);
    ASSERT_NE(alive.go_on, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, &waiting_thread::run, &alive, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(alive.registered, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(alive.results[0], 0);
    EXPECT_EQ(alive.results[1], 0);

    ASSERT_EQ(m_register(&logged<1>), 0);
    ASSERT_EQ(m_register(&logged<2>), 0);
    ASSERT_GT(ledger.allocations(), 0);
    unload();
    EXPECT_EQ(m_log.ids(), (std::vector<int>{11, 10, 2, 1}));
    // Every list went, the live thread's and the caller's included, and the
    // list of the thread that had ended was not destroyed a second time.
    EXPECT_EQ(ledger.live(), 0);
    EXPECT_EQ(ledger.unknown_frees(), 0);

    SetEvent(alive.go_on);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(alive.wait, WAIT_OBJECT_0);
    EXPECT_EQ(m_log.ids(), (std::vector<int>{11, 10, 2, 1}));
    CloseHandle(thread);
    CloseHandle(alive.registered);
    CloseHandle(alive.go_on);
}

} // namespace

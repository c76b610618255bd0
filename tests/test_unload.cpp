// torqa.dll loaded and unloaded by the test itself: its entry routine and
// what process detach does with the threads' exit lists.
#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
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
        m_module = LoadLibraryA(TORQA_DLL_NAME);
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

// The slot class, reached through its exported members as the test is not
// linked to torqa.dll; members take `this` in ECX on i686.
#ifdef _WIN64
#define TORQA_TEST_MEMBER
#else
#define TORQA_TEST_MEMBER __attribute__((thiscall))
#endif
using slot_constructor = void(TORQA_TEST_MEMBER*)(void* self, void (*cleanup)(void*));
using slot_destructor = void(TORQA_TEST_MEMBER*)(void* self);
using slot_set = bool(TORQA_TEST_MEMBER*)(void* self, void* value);

template <class F> F exported(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// One load of torqa.dll with a slot that has a cleanup: a value stored on
// the loading thread, the slot destroyed, an exit function registered, and
// the module unloaded, which runs both.
struct slot_cycle {
    bool loaded = false;
    bool constructed = false;
    bool stored = false;
    std::int32_t registration = -2;
};

long cleanups_seen = 0;
long exits_seen = 0;
void count_cleanup(void*)
{
    ++cleanups_seen;
}
void count_exit()
{
    ++exits_seen;
}

slot_cycle load_store_and_unload(const std::function<void()>& after_load = {})
{
    slot_cycle cycle;
    const HMODULE module = LoadLibraryA(TORQA_DLL_NAME);
    if (module == nullptr) {
        return cycle;
    }
    cycle.loaded = true;
    if (after_load) {
        after_load();
    }
    const auto construct = exported<slot_constructor>(module, "_ZN5torqa6detail3tssC1EPFvPvE");
    const auto destroy = exported<slot_destructor>(module, "_ZN5torqa6detail3tssD1Ev");
    const auto set = exported<slot_set>(module, "_ZN5torqa6detail3tss3setEPv");
    const auto on_exit = exported<register_function>(module, "on_thread_exit");
    if (construct != nullptr && destroy != nullptr && set != nullptr && on_exit != nullptr) {
        alignas(void*) unsigned char slot[2 * sizeof(void*)];
        try {
            construct(slot, &count_cleanup);
            cycle.constructed = true;
        } catch (...) {
            // No index left for the slot: reported through the flags.
        }
        if (cycle.constructed) {
            cycle.stored = set(slot, &cycle);
            destroy(slot);
        }
        cycle.registration = on_exit(&count_exit);
    }
    FreeLibrary(module);
    return cycle;
}

// At unload, the unloading thread's exit functions run, and one of them
// stores a value into a slot: the late cleanup run still cleans it up, once,
// before the module goes. The exit function destroys the slot after the
// store, which leaves the value to be cleaned up.
struct late_store {
    slot_set set = nullptr;
    slot_destructor destroy = nullptr;
    alignas(void*) unsigned char slot[2 * sizeof(void*)] = {};
    bool stored = false;
};
late_store* late_store_in_use = nullptr;

void store_at_unload()
{
    late_store& s = *late_store_in_use;
    s.stored = s.set(s.slot, &s);
    s.destroy(s.slot);
}

TEST(library_unload, cleans_up_a_value_that_the_unloading_threads_exit_function_stores_once)
{
    const HMODULE module = LoadLibraryA(TORQA_DLL_NAME);
    ASSERT_NE(module, nullptr);
    const auto construct = exported<slot_constructor>(module, "_ZN5torqa6detail3tssC1EPFvPvE");
    const auto on_exit = exported<register_function>(module, "on_thread_exit");
    late_store s;
    s.set = exported<slot_set>(module, "_ZN5torqa6detail3tss3setEPv");
    s.destroy = exported<slot_destructor>(module, "_ZN5torqa6detail3tssD1Ev");
    ASSERT_TRUE(construct != nullptr && on_exit != nullptr && s.set != nullptr && s.destroy != nullptr);
    construct(s.slot, &count_cleanup);
    late_store_in_use = &s;
    cleanups_seen = 0;
    EXPECT_EQ(on_exit(&store_at_unload), 0);
    EXPECT_TRUE(FreeLibrary(module));
    late_store_in_use = nullptr;
    EXPECT_TRUE(s.stored);
    EXPECT_EQ(cleanups_seen, 1);
}

// The library's imports of the index calls, watched in a module that is
// unloaded while they are patched.
std::vector<std::pair<DWORD, bool>>* stores_seen = nullptr; // index, value non-null
std::vector<DWORD>* frees_seen = nullptr;

BOOL WINAPI watched_store(DWORD index, void* value)
{
    stores_seen->push_back({index, value != nullptr});
    return TlsSetValue(index, value);
}

BOOL WINAPI watched_free(DWORD index)
{
    frees_seen->push_back(index);
    return TlsFree(index);
}

TEST(library_unload, frees_the_exit_lists_and_the_slot_registries_storage_indices)
{
    std::vector<std::pair<DWORD, bool>> stores;
    std::vector<DWORD> frees;
    stores_seen = &stores;
    frees_seen = &frees;
    cleanups_seen = 0;
    exits_seen = 0;
    const slot_cycle cycle = load_store_and_unload([] {
        torqa_test::import_patch store("TlsSetValue", reinterpret_cast<void*>(&watched_store));
        store.keep();
        torqa_test::import_patch release("TlsFree", reinterpret_cast<void*>(&watched_free));
        release.keep();
    });
    stores_seen = nullptr;
    frees_seen = nullptr;
    ASSERT_TRUE(cycle.loaded);
    ASSERT_TRUE(cycle.constructed);
    EXPECT_TRUE(cycle.stored);
    EXPECT_EQ(cycle.registration, 0);
    EXPECT_EQ(cleanups_seen, 1);
    EXPECT_EQ(exits_seen, 1);
    // The thread's first store of a value with a cleanup stores the registry,
    // then the exit list, then the value.
    std::vector<DWORD> filled;
    for (const auto& s : stores) {
        if (s.second) {
            filled.push_back(s.first);
        }
    }
    ASSERT_EQ(filled.size(), 3u);
    const DWORD registry_index = filled[0];
    const DWORD exit_list_index = filled[1];
    const DWORD slot_index = filled[2];
    // The slot's index went with the slot, the other two with the module.
    std::sort(frees.begin(), frees.end());
    std::vector<DWORD> expected{registry_index, exit_list_index, slot_index};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(frees, expected);
}

TEST(library_unload, loading_and_unloading_again_and_again_leaves_storage_indices_to_spare)
{
    // The indices still free in this process: what a leak of one a cycle
    // would use up.
    std::vector<DWORD> taken;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    for (DWORD index : taken) {
        TlsFree(index);
    }
    ASSERT_FALSE(taken.empty());
    const long cycles = long(taken.size()) + 16;
    cleanups_seen = 0;
    exits_seen = 0;
    for (long c = 0; c < cycles; ++c) {
        const slot_cycle cycle = load_store_and_unload();
        ASSERT_TRUE(cycle.loaded) << "cycle " << c;
        ASSERT_TRUE(cycle.constructed) << "cycle " << c;
        ASSERT_TRUE(cycle.stored) << "cycle " << c;
        ASSERT_EQ(cycle.registration, 0) << "cycle " << c;
    }
    EXPECT_EQ(cleanups_seen, cycles);
    EXPECT_EQ(exits_seen, cycles);
}

// The indices free in this process now, counted by taking them all.
std::size_t free_storage_indices()
{
    std::vector<DWORD> taken;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    for (DWORD index : taken) {
        TlsFree(index);
    }
    return taken.size();
}

using mutex_member = void(TORQA_TEST_MEMBER*)(void* self);

// One load with a mutex locked and released, whose lock the debug build's
// checks see with an index of their own, and the unload.
bool load_lock_and_unload()
{
    const HMODULE module = LoadLibraryA(TORQA_DLL_NAME);
    if (module == nullptr) {
        return false;
    }
    const auto construct = exported<mutex_member>(module, "_ZN5torqa5mutexC1Ev");
    const auto destroy = exported<mutex_member>(module, "_ZN5torqa5mutexD1Ev");
    const auto lock = exported<mutex_member>(module, "_ZN5torqa5mutex7do_lockEv");
    const auto unlock = exported<mutex_member>(module, "_ZN5torqa5mutex9do_unlockEv");
    const bool found = construct != nullptr && destroy != nullptr && lock != nullptr && unlock != nullptr;
    if (found) {
        alignas(void*) unsigned char m[sizeof(void*)];
        construct(m);
        lock(m);
        unlock(m);
        destroy(m);
    }
    FreeLibrary(module);
    return found;
}

// Exactly as many indices are free after every cycle as before the first: a
// check that some are left would miss one lost a cycle until they ran out.
TEST(library_unload, gives_back_the_lock_checks_storage_index_every_time)
{
    const std::size_t free_before = free_storage_indices();
    ASSERT_GT(free_before, 0u);
    const std::size_t cycles = free_before + 16;
    for (std::size_t c = 0; c < cycles; ++c) {
        ASSERT_TRUE(load_lock_and_unload()) << "cycle " << c;
    }
    EXPECT_EQ(free_storage_indices(), free_before);
}

} // namespace

// Functions registered with on_thread_exit, run when their thread ends.
#include <torqa/exit_hooks.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using torqa_test::run_on_new_thread;

// Which exit functions ran, in order; written only by the one test thread,
// read after it has ended.
std::vector<int> ran;

template <int Id> void logged()
{
    ran.push_back(Id);
}

class exit_hooks : public ::testing::Test {
protected:
    void SetUp() override { ran.clear(); }
};

TEST_F(exit_hooks, run_newest_first_once_per_registration)
{
    ASSERT_TRUE(run_on_new_thread([] {
        EXPECT_EQ(on_thread_exit(&logged<1>), 0);
        EXPECT_EQ(on_thread_exit(&logged<2>), 0);
        EXPECT_EQ(on_thread_exit(&logged<3>), 0);
        EXPECT_EQ(on_thread_exit(&logged<2>), 0);
        EXPECT_TRUE(ran.empty());
    }));
    EXPECT_EQ(ran, (std::vector<int>{2, 3, 2, 1}));
}

TEST_F(exit_hooks, belong_to_the_thread_that_registered_them)
{
    ASSERT_TRUE(run_on_new_thread([] {
        EXPECT_EQ(on_thread_exit(&logged<1>), 0);
        EXPECT_TRUE(run_on_new_thread([] { EXPECT_EQ(on_thread_exit(&logged<2>), 0); }));
        EXPECT_EQ(ran, std::vector<int>{2});
    }));
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
}

void register_from_inside()
{
    ran.push_back(10);
    EXPECT_EQ(on_thread_exit(&logged<11>), 0);
}

TEST_F(exit_hooks, a_registration_made_while_they_run_is_accepted_and_never_called)
{
    ASSERT_TRUE(run_on_new_thread([] {
        EXPECT_EQ(on_thread_exit(&logged<1>), 0);
        EXPECT_EQ(on_thread_exit(&register_from_inside), 0);
        EXPECT_EQ(on_thread_exit(&logged<2>), 0);
    }));
    EXPECT_EQ(ran, (std::vector<int>{2, 10, 1}));
}

void nothing() {}

void log_cleanup(void*)
{
    ran.push_back(5);
}

// A slot cleanup that the late run makes (for a value an exit function stored
// after the thread's own cleanup run) registers an exit function. The
// thread's list still exists then, so the registration is accepted into it,
// never called, and freed with it: nothing is left allocated.
torqa::detail::tss* late_slot = nullptr;
int late_value = 0;
long late_cleanups = 0;

void register_from_cleanup(void*)
{
    ++late_cleanups;
    EXPECT_EQ(on_thread_exit(&logged<9>), 0);
}

void store_late()
{
    EXPECT_TRUE(late_slot->set(&late_value));
}

TEST_F(exit_hooks, a_registration_by_a_late_slot_cleanup_leaves_nothing_allocated)
{
    torqa::detail::tss slot(&register_from_cleanup);
    late_slot = &slot;
    // The process's first store makes the slots' storage index once, through
    // call_once, whose name storage the C++ run time's own code may allocate
    // and torqa.dll free: made here, before the ledger opens.
    EXPECT_TRUE(slot.set(&late_value));
    EXPECT_TRUE(slot.set(nullptr));
    late_cleanups = 0;
    torqa_test::allocation_ledger ledger;
    ASSERT_TRUE(run_on_new_thread([] { EXPECT_EQ(on_thread_exit(&store_late), 0); }));
    late_slot = nullptr;
    EXPECT_EQ(late_cleanups, 1);
    EXPECT_EQ(ran, std::vector<int>{});
    EXPECT_GT(ledger.allocations(), 0);
    EXPECT_EQ(ledger.live(), 0);
    EXPECT_EQ(ledger.unknown_frees(), 0);
}

TEST_F(exit_hooks, a_null_function_is_refused_and_registers_nothing)
{
    // As a thread's first registration it creates no list.
    TORQA_HOOK(TlsSetValue)
    store("TlsSetValue", [&](DWORD index, void* value) { return store.original()(index, value); });
    torqa_test::allocation_ledger ledger;
    ASSERT_TRUE(run_on_new_thread([] { EXPECT_EQ(on_thread_exit(nullptr), -1); }));
    EXPECT_EQ(store.calls(), 0);
    EXPECT_EQ(ledger.allocations(), 0);

    // Among others, the functions registered before and after it all run,
    // the slot cleanups' run included.
    torqa::detail::tss slot(&log_cleanup);
    int value = 0;
    ASSERT_TRUE(run_on_new_thread([&] {
        EXPECT_EQ(on_thread_exit(&logged<1>), 0);
        EXPECT_TRUE(slot.set(&value));
        EXPECT_EQ(on_thread_exit(nullptr), -1);
        EXPECT_EQ(on_thread_exit(&logged<2>), 0);
    }));
    EXPECT_EQ(ran, (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(ledger.live(), 0);
}

// The child ends its process with a thread killed inside the registry lock:
// the main thread's functions still run, and the lock is not entered again,
// which could wait for ever or end the process before they run.
TEST(exit_hooks_at_process_end, run_the_ending_threads_functions_without_the_lock_of_killed_threads)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::string child(path, length);
    child = child.substr(0, child.find_last_of("\\/") + 1) + "process_end_child.exe";
    const std::string event_name = "torqa_test_process_end_" + std::to_string(GetCurrentProcessId());
    const HANDLE ran_event = CreateEventA(nullptr, TRUE, FALSE, (event_name + "_ran").c_str());
    const HANDLE entered_event = CreateEventA(nullptr, TRUE, FALSE, (event_name + "_entered").c_str());
    ASSERT_NE(ran_event, nullptr);
    ASSERT_NE(entered_event, nullptr);
    std::string command = "\"" + child + "\" " + event_name;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    const DWORD res = WaitForSingleObject(process.hProcess, 60000);
    if (res != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
    }
    EXPECT_EQ(res, WAIT_OBJECT_0) << "the process did not end";
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(WaitForSingleObject(ran_event, 0), WAIT_OBJECT_0) << "the main thread's exit function did not run";
    EXPECT_EQ(WaitForSingleObject(entered_event, 0), WAIT_TIMEOUT) << "the killed thread's lock was entered";
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(ran_event);
    CloseHandle(entered_event);
}

TEST_F(exit_hooks, a_thread_that_never_registers_costs_nothing_at_exit)
{
    // The registry's lock is the one a first registration takes.
    CRITICAL_SECTION* registry_lock = nullptr;
    long registry_locks = 0;
    DWORD watched = 0;
    TORQA_HOOK(EnterCriticalSection)
    lock("EnterCriticalSection", [&](CRITICAL_SECTION* cs) {
        if (GetCurrentThreadId() == watched && registry_lock == nullptr) {
            registry_lock = cs;
        } else if (cs == registry_lock) {
            ++registry_locks;
        }
        lock.original()(cs);
    });
    ASSERT_TRUE(run_on_new_thread([&] {
        watched = GetCurrentThreadId();
        EXPECT_EQ(on_thread_exit(&nothing), 0);
        watched = 0;
    }));
    ASSERT_NE(registry_lock, nullptr);
    registry_locks = 0;

    TORQA_HOOK(TlsSetValue)
    store("TlsSetValue", [&](DWORD index, void* value) { return store.original()(index, value); });
    torqa_test::allocation_ledger ledger;
    ASSERT_TRUE(run_on_new_thread([] {}));
    EXPECT_EQ(store.calls(), 0);
    EXPECT_EQ(ledger.allocations(), 0);
    EXPECT_EQ(registry_locks, 0);
}

// One failure of on_thread_exit, caused on a thread's first or second
// registration; then a registration that works.
struct registration_failure {
    const char* what;
    bool on_second_registration;
    bool fail_store;
    long failing_allocation; // -1: none
    long allocations_of_next_registration;
};

TEST_F(exit_hooks, a_failed_registration_returns_minus_1_and_registers_nothing)
{
    const registration_failure table[] = {
        // The thread is left without a list, so the next registration makes
        // one again: the list, its entry in the registry and its node.
        {"list allocation", false, false, 0, 3},
        {"slot store", false, true, -1, 3},
        {"registry insertion", false, false, 1, 3},
        // The thread keeps its list; only the function's node is missing.
        {"node allocation, first registration", false, false, 2, 1},
        {"node allocation, later registration", true, false, 0, 1},
    };
    for (const registration_failure& c : table) {
        SCOPED_TRACE(c.what);
        ran.clear();
        LONG failing_store = 0;
        LONG failing_allocation = -1; // index of the allocation that fails
        torqa_test::allocation_ledger ledger;
        TORQA_HOOK(TlsSetValue)
        store("TlsSetValue", [&](DWORD index, void* value) -> BOOL {
            if (InterlockedCompareExchange(&failing_store, 0, 0) != 0 && value != nullptr) {
                return FALSE;
            }
            return store.original()(index, value);
        });
        torqa_test::allocation_failure allocation(
            [&](long index, std::size_t) { return index == InterlockedCompareExchange(&failing_allocation, 0, 0); });
        long next_allocations = -1;
        ASSERT_TRUE(run_on_new_thread([&] {
            if (c.on_second_registration) {
                EXPECT_EQ(on_thread_exit(&logged<1>), 0);
            }
            InterlockedExchange(&failing_store, c.fail_store);
            if (c.failing_allocation >= 0) {
                InterlockedExchange(&failing_allocation, allocation.calls() + c.failing_allocation);
            }
            EXPECT_EQ(on_thread_exit(&logged<2>), -1);
            InterlockedExchange(&failing_store, 0);
            InterlockedExchange(&failing_allocation, -1);
            const long before = ledger.allocations();
            EXPECT_EQ(on_thread_exit(&logged<3>), 0);
            next_allocations = ledger.allocations() - before;
        }));
        EXPECT_EQ(next_allocations, c.allocations_of_next_registration);
        EXPECT_EQ(ran, c.on_second_registration ? (std::vector<int>{3, 1}) : std::vector<int>{3});
        EXPECT_EQ(ledger.live(), 0);
        EXPECT_EQ(ledger.unknown_frees(), 0);
    }
}

} // namespace

// call_once: one completed run per flag and process, through a named guard.
#include <torqa/exceptions.hpp>
#include <torqa/once.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using torqa::call_once;
using torqa_test::run_on_new_thread;

// Counts routine runs across threads, hence the interlocked increments. The fixture sets it back
// to zero before every test.
LONG runs = 0;
void count_run()
{
    InterlockedIncrement(&runs);
}

class once : public ::testing::Test {
protected:
    void SetUp() override { runs = 0; }
};

// OS failures, which a debug build also reports; the reports are checked in
// their own test.
class once_failure : public once {
#ifndef NDEBUG
    // Takes in the debug reports that the injected failures cause, for as long as the test runs.
    // The tests on this fixture look at exceptions and call counts instead.
    torqa_test::assertion_recorder m_recorder;
#endif
};

TEST_F(once, a_flag_already_set_returns_at_once_without_a_kernel_call)
{
    TORQA_HOOK(CreateMutexA) create("CreateMutexA", [&](auto... a) { return create.original()(a...); });
    TORQA_HOOK(GetCurrentProcessId) process("GetCurrentProcessId", [&](auto... a) { return process.original()(a...); });
    // Any value other than zero means done, not just the 1 that call_once writes itself. Negative
    // and extreme values catch a check for equality or sign.
    for (std::int32_t set : {1, 2, -1, INT_MIN, INT_MAX}) {
        std::int32_t flag = set;
        call_once(&count_run, flag);
        EXPECT_EQ(flag, set);
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(create.calls(), 0);
    EXPECT_EQ(process.calls(), 0);
}

// The hooks pass everything on and only count. The first call creates and closes one guard; the
// second finds the flag set and must leave the count at one.
TEST_F(once, runs_the_routine_once_and_then_takes_the_fast_path)
{
    TORQA_HOOK(CreateMutexA) create("CreateMutexA", [&](auto... a) { return create.original()(a...); });
    TORQA_HOOK(CloseHandle) close("CloseHandle", [&](auto... a) { return close.original()(a...); });
    std::int32_t flag = 0;
    call_once(&count_run, flag);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(create.calls(), 1);
    EXPECT_EQ(close.calls(), 1);
    call_once(&count_run, flag);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(create.calls(), 1);
}

// Racing threads: the routine lets every thread arrive before it finishes.
const LONG racers = 8;
// Set by the racers before they enter call_once, and read by whichever of them ends up running the
// routine.
LONG arrived = 0;
LONG finished = 0;
std::int32_t race_flag = 0;

void slow_routine()
{
    InterlockedIncrement(&runs);
    // Exchanging 0 for 0 is an atomic read. The loop is capped at 10000 sleeps, so a thread that
    // never starts makes the test slow but cannot hang it.
    for (int i = 0; i < 10000 && InterlockedCompareExchange(&arrived, 0, 0) < racers; ++i) {
        Sleep(1);
    }
    Sleep(20); // lets the others reach the guard
    // The last act of the routine, so a caller that returned from call_once too early would still
    // read 0.
    InterlockedExchange(&finished, 1);
}

// Each thread writes its findings into its own object, so they need no locking and are compared
// after the threads have been run.
struct racer {
    LONG finished_seen = 0;
    std::int32_t flag_seen = 0;

    void run()
    {
        // Has to come before call_once: the routine waits for this count, and threads blocked at
        // the guard could no longer raise it.
        InterlockedIncrement(&arrived);
        call_once(&slow_routine, race_flag);
        finished_seen = InterlockedCompareExchange(&finished, 0, 0);
        flag_seen = race_flag;
    }
};

TEST_F(once, racing_threads_run_it_once_and_all_return_after_it_has_finished)
{
    // Sized in full up front, because the bodies keep references to the elements and a
    // reallocation would leave them dangling.
    std::vector<racer> threads(racers);
    std::vector<std::function<void()>> bodies;
    for (racer& r : threads) {
        bodies.push_back([&r] { r.run(); });
    }
    EXPECT_TRUE(torqa_test::run_together(std::move(bodies)));
    EXPECT_EQ(runs, 1);
    for (const racer& r : threads) {
        EXPECT_EQ(r.finished_seen, 1);
        EXPECT_EQ(r.flag_seen, 1);
    }
}

LONG throws_left = 0;
void throw_first()
{
    InterlockedIncrement(&runs);
    // InterlockedDecrement returns the new value. Starting from 2 it gives 1 and 0, which throw,
    // and then -1, which returns normally.
    if (InterlockedDecrement(&throws_left) >= 0) {
        throw std::runtime_error("routine failed");
    }
}

TEST_F(once, a_routine_that_throws_has_not_run_and_runs_again_next_time)
{
    TORQA_HOOK(CreateMutexA) create("CreateMutexA", [&](auto... a) { return create.original()(a...); });
    TORQA_HOOK(ReleaseMutex) release("ReleaseMutex", [&](auto... a) { return release.original()(a...); });
    TORQA_HOOK(CloseHandle) close("CloseHandle", [&](auto... a) { return close.original()(a...); });
    throws_left = 2;
    std::int32_t flag = 0;
    // A thrown routine leaves the flag at 0, so the next call tries again. That retry runs on
    // another thread because a kernel mutex admits its owner repeatedly, and a guard still held
    // would go unnoticed here.
    EXPECT_THROW(call_once(&throw_first, flag), std::runtime_error);
    EXPECT_EQ(flag, 0);
    // The guard was given back: another thread gets it.
    ASSERT_TRUE(run_on_new_thread([&] { EXPECT_THROW(call_once(&throw_first, flag), std::runtime_error); }));
    EXPECT_EQ(flag, 0);
    call_once(&throw_first, flag);
    EXPECT_EQ(flag, 1);
    call_once(&throw_first, flag);
    // Of four calls, two throw, the third completes and the fourth takes the fast path. That makes
    // three runs, each with its own guard created, released and closed, the throwing ones
    // included.
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(create.calls(), 3);
    EXPECT_EQ(release.calls(), 3);
    EXPECT_EQ(close.calls(), 3);
}

std::int32_t first_flag = 0;
std::int32_t second_flag = 0;
LONG second_runs = 0;
void second_routine()
{
    InterlockedIncrement(&second_runs);
}
// Calls call_once while the guard of first_flag is still held. The inner call works because its
// guard is named after a different address.
void first_routine()
{
    InterlockedIncrement(&runs);
    call_once(&second_routine, second_flag);
}

TEST_F(once, flags_are_independent_and_a_routine_may_use_another_flag)
{
    // This one call runs both routines. The two calls after it find their flags set, so both
    // counters stay at 1.
    call_once(&first_routine, first_flag);
    call_once(&second_routine, second_flag);
    call_once(&first_routine, first_flag);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(second_runs, 1);
    EXPECT_EQ(first_flag, 1);
    EXPECT_EQ(second_flag, 1);
}

std::int32_t nested_flag = 0;
LONG nested_depth = 0;
// The inner call throws and nothing here catches it, so the exception passes through this routine
// and out of the outer call_once as well.
void call_itself()
{
    if (InterlockedIncrement(&nested_depth) > 3) {
        return; // an endless recursion would be cut here, and the test fail
    }
    call_once(&call_itself, nested_flag);
}

TEST_F(once, a_routine_calling_it_with_its_own_flag_gets_lock_error)
{
    EXPECT_THROW(call_once(&call_itself, nested_flag), torqa::lock_error);
    // A depth of 1 shows that the nested call was refused before it entered the routine again. The
    // flag stays 0, so the outer run does not count as completed.
    EXPECT_EQ(nested_depth, 1);
    EXPECT_EQ(nested_flag, 0);
    // Nothing of the failed run is left behind, on this thread or another.
    ASSERT_TRUE(run_on_new_thread([] { call_once(&count_run, nested_flag); }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(nested_flag, 1);
}

std::int32_t static_flag = 0;

TEST_F(once, the_guard_is_named_after_the_process_id_and_the_flags_address)
{
    std::string name;
    TORQA_HOOK(CreateMutexA)
    create("CreateMutexA", [&](SECURITY_ATTRIBUTES* security, BOOL owned, const char* n) {
        name = n;
        return create.original()(security, owned, n);
    });
    DWORD process_id = 0;
    // The lambda reads process_id by reference, so each row can choose its own id without
    // installing a new hook.
    TORQA_HOOK(GetCurrentProcessId) process("GetCurrentProcessId", [&] { return process_id; });
    // Static, heap and stack flags give addresses from different regions, so the naming does not
    // depend on where a flag lives.
    auto heap_flag = std::make_unique<std::int32_t>(0);
    std::int32_t stack_flag = 0;
    struct naming {
        DWORD process_id;
        const char* written;
        std::int32_t* flag;
    };
    const naming table[] = {
        {0xE2C, "e2c", &static_flag},
        {0x1, "1", heap_flag.get()},
        {0xFFFFFFFF, "ffffffff", &stack_flag},
        {0xABC0, "abc0", &static_flag},
    };
    // The flag is cleared first because static_flag serves two rows; left at 1, it would take the
    // fast path and no name would be seen.
    for (const naming& n : table) {
        *n.flag = 0;
        process_id = n.process_id;
        call_once(&count_run, *n.flag);
        // Two hex digits per byte and a terminator: 9 characters on a 32-bit build, 17 on a 64-bit
        // one.
        char address[2 * sizeof(void*) + 1];
        // The star takes the width from the argument list, so the address is zero-filled to its
        // full width in upper case. The process id before it is lower case and unpadded, as 0xE2C
        // becomes "e2c".
        std::snprintf(address, sizeof address, "%0*" PRIXPTR, int(2 * sizeof(void*)), uintptr_t(n.flag));
        EXPECT_EQ(name, std::string("2AC1A572DB6944B0A65C38C4140AF2F4") + n.written + address);
    }
    // Four rows and four runs confirm that every row went through the guard.
    EXPECT_EQ(runs, 4);
}

TEST_F(once, the_guards_address_form_is_zero_filled_upper_case_without_prefix)
{
    // A flag at a low address, as in a program's data: the first free one.
    struct low_address {
        // The page is where memory is asked for; written holds the low eight digits of the flag
        // inside it, as 0x00410000 plus 0x7A30 is 00417A30.
        std::uintptr_t page;
        const char* written;
    };
    const low_address candidates[] = {
        {0x00410000, "00417A30"}, {0x00A10000, "00A17A30"}, {0x0BC10000, "0BC17A30"}, {0x3EF10000, "3EF17A30"}};
    void* page = nullptr;
    std::string written;
    for (const low_address& c : candidates) {
        // Asking for a fixed address fails when the range is taken, so the next candidate is
        // tried. The bases are multiples of 64 KB, the allocation granularity, so Windows does not
        // round them down.
        page = VirtualAlloc(reinterpret_cast<void*>(c.page), 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (page != nullptr) {
            // The filler adapts to the pointer size: no extra zeros with 4-byte pointers, eight
            // more with 8-byte ones.
            written = std::string(2 * sizeof(void*) - 8, '0') + c.written;
            break;
        }
    }
    ASSERT_NE(page, nullptr);
    std::string name;
    TORQA_HOOK(CreateMutexA)
    create("CreateMutexA", [&](SECURITY_ATTRIBUTES* security, BOOL owned, const char* n) {
        name = n;
        return create.original()(security, owned, n);
    });
    TORQA_HOOK(GetCurrentProcessId) process("GetCurrentProcessId", [] { return DWORD(0xE2C); });
    auto* const flag = reinterpret_cast<std::int32_t*>(static_cast<char*>(page) + 0x7A30);
    // Freshly committed pages are filled with zeros, so the flag starts out as not yet run without
    // being written first.
    call_once(&count_run, *flag);
    EXPECT_EQ(name, "2AC1A572DB6944B0A65C38C4140AF2F4e2c" + written);
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation. The flag lies in this
    // page, so it comes last.
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(once_failure, a_guard_that_cannot_be_created_throws_thread_resource_error_and_runs_nothing)
{
    TORQA_HOOK(CreateMutexA)
    create("CreateMutexA", [](SECURITY_ATTRIBUTES*, BOOL, const char*) -> HANDLE {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    });
    std::int32_t flag = 0;
    EXPECT_THROW(call_once(&count_run, flag), torqa::thread_resource_error);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(flag, 0);
}

TEST_F(once_failure, a_failed_wait_closes_the_guard_and_throws_thread_resource_error)
{
    // The real wait is never made, so the guard is not owned. Hence no ReleaseMutex is expected,
    // while the handle still has to be closed once.
    TORQA_HOOK(WaitForSingleObject) wait("WaitForSingleObject", [](HANDLE, DWORD) { return WAIT_FAILED; });
    TORQA_HOOK(ReleaseMutex) release("ReleaseMutex", [&](auto... a) { return release.original()(a...); });
    TORQA_HOOK(CloseHandle) close("CloseHandle", [&](auto... a) { return close.original()(a...); });
    std::int32_t flag = 0;
    EXPECT_THROW(call_once(&count_run, flag), torqa::thread_resource_error);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(release.calls(), 0);
    EXPECT_EQ(close.calls(), 1);
}

TEST_F(once_failure, an_abandoned_guard_is_owned_and_the_routine_runs)
{
    // The real wait is carried out and just its result is changed, so this thread truly owns the
    // guard and the later ReleaseMutex is valid.
    TORQA_HOOK(WaitForSingleObject)
    wait("WaitForSingleObject",
         [&](HANDLE h, DWORD ms) { return wait.original()(h, ms) == WAIT_OBJECT_0 ? WAIT_ABANDONED : WAIT_FAILED; });
    TORQA_HOOK(ReleaseMutex) release("ReleaseMutex", [&](auto... a) { return release.original()(a...); });
    std::int32_t flag = 0;
    call_once(&count_run, flag);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(release.calls(), 1);
}

#ifndef NDEBUG
// One row of injected failures, with the assertion texts expected from them in the order they are
// reported.
struct once_assertion {
    const char* what;
    bool fail_create;
    DWORD wait_result; // WAIT_OBJECT_0: the real wait
    bool fail_release;
    bool fail_close;
    bool throwing_routine;
    std::vector<std::string> expressions;
};

TEST_F(once, os_failures_are_reported_with_their_expression_in_src_once)
{
    const once_assertion table[] = {
        {"create", true, WAIT_OBJECT_0, false, false, false, {"mutex != NULL"}},
        {"wait failed", false, WAIT_FAILED, false, false, false, {"res == WAIT_OBJECT_0"}},
        {"wait abandoned", false, WAIT_ABANDONED, false, false, false, {"res == WAIT_OBJECT_0"}},
        {"release", false, WAIT_OBJECT_0, true, false, false, {"res"}},
        {"close", false, WAIT_OBJECT_0, false, true, false, {"res"}},
        {"release and close", false, WAIT_OBJECT_0, true, true, false, {"res", "res"}},
        {"release and close after a throw", false, WAIT_OBJECT_0, true, true, true, {"res", "res"}},
    };
    for (const once_assertion& c : table) {
        SCOPED_TRACE(c.what);
        // A new recorder per row, so the reports of one row do not mix with those of the next.
        torqa_test::assertion_recorder recorder;
        TORQA_HOOK(CreateMutexA)
        create("CreateMutexA", [&](SECURITY_ATTRIBUTES* security, BOOL owned, const char* n) {
            return c.fail_create ? nullptr : create.original()(security, owned, n);
        });
        TORQA_HOOK(WaitForSingleObject)
        wait("WaitForSingleObject", [&](HANDLE h, DWORD ms) {
            const DWORD res = wait.original()(h, ms);
            // The replacement applies to a wait that really succeeded; any other result is passed
            // on unchanged, so an unexpected failure is not hidden.
            return res == WAIT_OBJECT_0 ? c.wait_result : res;
        });
        // A failed release or close is still carried out, so nothing leaks.
        TORQA_HOOK(ReleaseMutex)
        release("ReleaseMutex", [&](HANDLE h) {
            const BOOL res = release.original()(h);
            return c.fail_release ? FALSE : res;
        });
        TORQA_HOOK(CloseHandle)
        close("CloseHandle", [&](HANDLE h) {
            const BOOL res = close.original()(h);
            return c.fail_close ? FALSE : res;
        });
        std::int32_t flag = 0;
        // A failed create or wait leaves call_once by an exception. It is swallowed here because
        // this test compares the reports, and other tests check the exception types.
        try {
            call_once(c.throwing_routine ? &throw_first : &count_run, flag);
        } catch (...) {
        }
        EXPECT_EQ(recorder.expressions(), c.expressions);
        for (const torqa_test::assertion& a : recorder.recorded()) {
            EXPECT_EQ(a.file, "src/once.cpp");
        }
    }
}
#endif

} // namespace

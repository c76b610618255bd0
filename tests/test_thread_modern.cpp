// Threads as a modern C++ developer uses them: started from a callable with
// arguments (move-only ones included), identified by ids that compare, hash
// and print, moved, named for debuggers, and counted in a group.
#include <torqa/exceptions.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using torqa_test::event;
using torqa_test::os_object_ledger;
using torqa_test::started_threads;

// What happened to the move-only callables of a test: each run and each
// destruction of a live (not moved-from) callable, with the thread it was on.
struct ledger {
    // Atomic because the new thread writes these while the test may read them from its own.
    std::atomic<int> runs{0};
    std::atomic<int> frees{0};
    std::atomic<DWORD> run_on{0};
    std::atomic<DWORD> freed_on{0};
};

// A move-only callable that owns a heap value, as a lambda capturing a
// std::unique_ptr would, and records its run and its one release.
class move_only_work {
public:
    move_only_work(ledger& l, int value)
        : m_ledger(&l)
        , m_value(std::make_unique<int>(value))
    {
    }
    // The defaulted move empties the source's m_value. That null is how the destructor tells a
    // moved-from object from the live one, so passing through several moves still counts as one
    // release.
    move_only_work(move_only_work&&) = default;
    move_only_work& operator=(move_only_work&&) = delete;
    ~move_only_work()
    {
        if (m_value != nullptr) {
            ++m_ledger->frees;
            m_ledger->freed_on = GetCurrentThreadId();
        }
    }

    // Callable on an rvalue alone, so the library has to invoke its stored callable as one and
    // hand over the unique_ptr by move.
    void operator()(std::unique_ptr<int> extra, int& out) &&
    {
        out = *m_value + *extra;
        ++m_ledger->runs;
        m_ledger->run_on = GetCurrentThreadId();
    }

private:
    // Not owned: the ledger must outlive the callable, including its destruction on another
    // thread.
    ledger* m_ledger;
    std::unique_ptr<int> m_value;
};

TEST(thread_callable, runs_a_move_only_callable_with_move_only_arguments_once_and_frees_it_on_the_new_thread)
{
    ledger l;
    int out = 0;
    DWORD new_thread = 0;
    {
        // std::ref is needed because arguments are copied into the thread. Without it, `out` could
        // not bind to the test's variable. The sum is 40 + 2 = 42.
        torqa::thread t(move_only_work(l, 40), std::make_unique<int>(2), std::ref(out));
        // Read before the join, which clears the object's id.
        new_thread = t.get_id().native_id();
        t.join();
    }
    EXPECT_EQ(out, 42);
    EXPECT_EQ(l.runs, 1);
    EXPECT_EQ(l.frees, 1);
    EXPECT_EQ(l.run_on, new_thread);
    // The callable is destroyed on the thread that ran it, not later with the thread object on the
    // test's thread.
    EXPECT_EQ(l.freed_on, new_thread);
}

TEST(thread_callable, arguments_are_decay_copied_when_the_constructor_runs)
{
    std::string text = "before";
    std::string seen;
    event go;
    torqa::thread t(
        [&seen, &go](std::string copy) {
            // Holds the callable back until the test has changed `text`. If a reference were kept
            // in place of a copy, it would read "after".
            go.wait();
            seen = copy;
        },
        text);
    text = "after";
    go.set();
    t.join();
    EXPECT_EQ(seen, "before");
}

TEST(thread_callable, a_callable_that_throws_ends_its_thread_and_is_still_freed_once)
{
    ledger l;
    started_threads threads;
    {
        // `mutable` lets the captured work be moved from, which its rvalue call needs. The work
        // runs before the throw, so the ledger must show one run and one release although the
        // lambda ends by an exception.
        torqa::thread t(
            [work = move_only_work(l, 1)](int) mutable {
                int out = 0;
                std::move(work)(std::make_unique<int>(1), out);
                throw std::runtime_error("thrown by the callable");
            },
            0);
        t.join();
    }
    EXPECT_EQ(l.runs, 1);
    EXPECT_EQ(l.frees, 1);
    ASSERT_EQ(threads.count(), 1u);
    // An escaped exception does not show in the thread's exit code.
    EXPECT_EQ(threads.exit_code(0), 0u);
}

TEST(thread_callable, a_start_that_fails_never_runs_the_callable_and_frees_it_once_on_the_caller)
{
    using torqa_test::start_fault;
    const std::pair<start_fault, const char*> cases[] = {
        {start_fault::thread_start, "_beginthreadex fails"},
        {start_fault::handshake_mutex, "the handshake mutex gets no storage"},
        {start_fault::handshake_condition, "the handshake condition gets no semaphore"},
    };
    // Each case fails a different step of the start, and the outcome must be the same for all
    // three.
    for (const auto& [injected, what] : cases) {
        ledger l;
        int out = 0;
        started_threads threads;
        os_object_ledger objects;
        torqa_test::injected_start_fault fault(injected, threads, objects);
        EXPECT_THROW(torqa::thread t(move_only_work(l, 1), std::make_unique<int>(1), std::ref(out)),
                     torqa::thread_resource_error)
            << what;
        // Ends the fault before the checks, so they are made with the system behaving normally
        // again.
        fault.end();
        EXPECT_EQ(l.runs, 0) << what;
        EXPECT_EQ(l.frees, 1) << what;
        // No new thread exists to free the callable, so the constructor does so before its
        // exception reaches the caller.
        EXPECT_EQ(l.freed_on, GetCurrentThreadId()) << what;
        EXPECT_EQ(threads.count(), 0u) << what;
        // Whatever system objects were made before the failing step have been closed again.
        EXPECT_EQ(objects.unbalanced_objects(), 0u) << what;
    }
}

TEST(thread_id, compares_orders_hashes_and_prints_the_os_thread_identifier)
{
    const torqa::thread::id none;
    std::ostringstream printed_none;
    printed_none << none;
    EXPECT_EQ(printed_none.str(), "0");

    const torqa::thread::id here = torqa::this_thread::get_id();
    EXPECT_EQ(here.native_id(), GetCurrentThreadId());
    // A default-constructed thread object stands for the thread that creates it, not for no
    // thread.
    EXPECT_EQ(here, torqa::thread().get_id());
    EXPECT_NE(here, none);
    // The empty id is 0, so it sorts ahead of a real thread's.
    EXPECT_LT(none, here);
    std::ostringstream printed;
    printed << here;
    EXPECT_EQ(printed.str(), std::to_string(GetCurrentThreadId()));

    std::atomic<DWORD> inside{0};
    torqa::thread::id seen_inside;
    torqa::thread t([&] {
        inside = GetCurrentThreadId();
        seen_inside = torqa::this_thread::get_id();
    });
    const torqa::thread::id started = t.get_id();
    t.join();
    EXPECT_EQ(started.native_id(), inside);
    EXPECT_EQ(seen_inside, started);
    EXPECT_NE(started, here);
    // Different ids must be ordered one way and not the other, as ordered containers need.
    EXPECT_TRUE((started < here) != (here < started));
    EXPECT_TRUE(started <= started && started >= started && !(started > started));
    // `here` is given twice, so equal ids must also hash alike for the set to hold 2.
    std::unordered_set<torqa::thread::id> ids{here, started, here};
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::hash<torqa::thread::id>()(here), std::hash<torqa::thread::id>()(torqa::this_thread::get_id()));
}

TEST(thread_state, joinable_get_id_and_native_handle_follow_start_join_and_move)
{
    event go;
    torqa::thread t([&] { go.wait(); });
    EXPECT_TRUE(t.joinable());
    ASSERT_NE(t.native_handle(), nullptr);
    EXPECT_EQ(GetThreadId(t.native_handle()), t.get_id().native_id());

    // The running thread changes owner and is not disturbed: it still waits for `go`, while the
    // source falls back to the empty id and a null handle.
    torqa::thread moved(std::move(t));
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), torqa::thread::id());
    EXPECT_EQ(t.native_handle(), nullptr);
    EXPECT_TRUE(moved.joinable());
    t.join(); // a moved-from object joins at once
    go.set();
    moved.join();
    EXPECT_FALSE(moved.joinable());
    EXPECT_EQ(moved.get_id(), torqa::thread::id());
    EXPECT_EQ(moved.native_handle(), nullptr);

    // Not joinable, yet it has the id and a usable handle of the calling thread, unlike the
    // moved-from and joined objects above.
    const torqa::thread here;
    EXPECT_FALSE(here.joinable());
    EXPECT_EQ(here.get_id(), torqa::this_thread::get_id());
    EXPECT_EQ(GetThreadId(here.native_handle()), GetCurrentThreadId());
}

TEST(thread_move, assignment_to_a_joinable_thread_detaches_it_and_takes_the_other)
{
    started_threads threads;
    os_object_ledger objects;
    event release_first;
    event release_second;
    torqa::thread target([&] { release_first.wait(); });
    torqa::thread source([&] { release_second.wait(); });
    const torqa::thread::id second = source.get_id();
    // Unlike std::thread, which ends the process when a joinable object is assigned to, this lets
    // the old thread run on without an owner.
    target = std::move(source);
    // The first thread's handle was closed and the thread still runs.
    EXPECT_EQ(objects.closes(threads.library_handle(0)), 1);
    EXPECT_TRUE(threads.running(0));
    EXPECT_EQ(target.get_id(), second);
    EXPECT_FALSE(source.joinable());
    auto& self = target;
    // A self-move must leave the object with its thread, not detach it.
    target = std::move(self);
    EXPECT_TRUE(target.joinable());
    release_first.set();
    // The first thread has no owner to join it, and it uses a local event, so the test waits for
    // its end here.
    EXPECT_TRUE(threads.ended(0));
    release_second.set();
    target.join();
    EXPECT_TRUE(threads.ended(1, 0));
    EXPECT_EQ(objects.closes(threads.library_handle(1)), 1);
}

// detach() gives the thread up: the object closes its handle at once,
// whether the thread still runs or has ended, and describes no thread after.
TEST(thread_detach, closes_the_handle_of_a_running_and_of_an_ended_thread)
{
    started_threads threads;
    os_object_ledger objects;
    event release;
    torqa::thread running([&] { release.wait(); });
    torqa::thread ended([] {});
    ASSERT_TRUE(threads.ended(1));
    running.detach();
    ended.detach();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(objects.closes(threads.library_handle(i)), 1) << (i == 0 ? "running" : "ended");
    }
    EXPECT_TRUE(threads.running(0));
    EXPECT_FALSE(running.joinable());
    EXPECT_FALSE(ended.joinable());
    EXPECT_EQ(running.get_id(), torqa::thread::id());
    EXPECT_EQ(running.native_handle(), nullptr);
    release.set();
    EXPECT_TRUE(threads.ended(0));
}

TEST(thread_move, threads_live_in_a_vector)
{
    std::atomic<int> ran{0};
    std::vector<torqa::thread> pool;
    for (int i = 0; i < 6; ++i) {
        // The vector moves its threads as it grows, while they may be running. The arguments are 1
        // to 6, which add up to 21.
        pool.emplace_back([&ran](int add) { ran += add; }, i + 1);
    }
    std::set<torqa::thread::id> ids;
    for (torqa::thread& t : pool) {
        ids.insert(t.get_id());
        t.join();
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ran, 21);
}

TEST(thread_system, hardware_concurrency_counts_the_logical_processors)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_GE(torqa::thread::hardware_concurrency(), 1u);
    // At least, not equal: dwNumberOfProcessors covers the current processor group, and a large
    // machine can have more than one.
    EXPECT_GE(torqa::thread::hardware_concurrency(), unsigned(info.dwNumberOfProcessors));
}

// The name a debugger sees, read through the system's own call; empty where
// the system cannot tell.
std::wstring description_of(HANDLE thread)
{
    using get_description = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, since older systems lack the call and the program could not load if
    // it were linked directly.
    const auto get = reinterpret_cast<get_description>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (get == nullptr || FAILED(get(thread, &text))) {
        return {};
    }
    std::wstring result(text);
    // The system allocated the text, so it is released here, after the copy is made.
    LocalFree(text);
    return result;
}

TEST(thread_name, names_a_started_or_the_calling_thread_where_the_system_can)
{
    if (GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription") == nullptr) {
        GTEST_SKIP() << "this system cannot name threads";
    }
    event go;
    torqa::thread t([&] { go.wait(); });
    // The name is taken as UTF-8: the bytes C3 A9 encode U+00E9, the character expected in the
    // wide description below.
    EXPECT_TRUE(t.set_name("worker \xC3\xA9"));
    EXPECT_EQ(description_of(t.native_handle()), L"worker \u00E9");
    EXPECT_TRUE(torqa::this_thread::set_name("test main"));
    EXPECT_EQ(description_of(GetCurrentThread()), L"test main");
    EXPECT_FALSE(t.set_name(nullptr));
    // C3 opens a two-byte sequence that is cut short. The name is refused, and the earlier one
    // stays, as it does for null.
    EXPECT_FALSE(t.set_name("bad \xC3"));
    EXPECT_EQ(description_of(t.native_handle()), L"worker \u00E9");
    go.set();
    t.join();
    // A joined object has no thread left to name.
    EXPECT_FALSE(t.set_name("joined"));
}

TEST(thread_name, reports_that_it_could_not_where_the_system_lacks_the_call)
{
    // Hides one function by answering null for its name and passes other lookups on, so a system
    // that has the call behaves like one that lacks it.
    TORQA_HOOK(GetProcAddress)
    lookups("GetProcAddress", [&](HMODULE module, const char* name) -> FARPROC {
        if (std::strcmp(name, "SetThreadDescription") == 0) {
            return nullptr;
        }
        return lookups.original()(module, name);
    });
    const std::wstring before = description_of(GetCurrentThread());
    EXPECT_FALSE(torqa::this_thread::set_name("unnamed"));
    EXPECT_GE(lookups.calls(), 1);
    // A refusal must leave the thread's present description untouched.
    EXPECT_EQ(description_of(GetCurrentThread()), before);
}

TEST(thread_group_members, size_counts_members_and_create_thread_takes_move_only_work)
{
    torqa::thread_group group;
    EXPECT_EQ(group.size(), 0u);
    ledger l;
    int out = 0;
    group.create_thread(move_only_work(l, 5), std::make_unique<int>(5), std::ref(out));
    group.create_thread([] {});
    auto* adopted = new torqa::thread([] {});
    group.add_thread(adopted);
    EXPECT_EQ(group.size(), 3u);
    group.join_all();
    // Joining does not take members out: the count drops with remove_thread.
    EXPECT_EQ(group.size(), 3u);
    // Has to come before the delete, or the group would destroy the object a second time. join_all
    // has already joined it.
    group.remove_thread(adopted);
    EXPECT_EQ(group.size(), 2u);
    delete adopted;
    EXPECT_EQ(out, 10);
    EXPECT_EQ(l.runs, 1);
    EXPECT_EQ(l.frees, 1);
}

} // namespace

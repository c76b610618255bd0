// What escapes a thread's callable: kept for exception() after the join,
// the first of a group's kept by the group, and told to the process's
// handler on the ending thread, with the thread's id and name.
#include <torqa/function.hpp>
#include <torqa/jthread.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using torqa_test::event;
using torqa_test::patience_ms;
using torqa_test::started_threads;

// What the handler under test saw, one entry per call.
struct handler_call {
    // Holding the exception_ptr keeps the exception object alive after its thread has ended, so
    // tests can compare it with what the joined object kept.
    std::exception_ptr escaped;
    torqa::thread::id ending;
    std::string name;
    // Tells a null name from an empty one, since `name` holds "" for both.
    bool named;
    // Taken inside the handler itself; equality with `ending` shows that the handler ran on the
    // thread that was ending.
    torqa::thread::id called_on;
};

// Points at the calls of the living recording_handler and is null between tests. record_call
// dereferences it unchecked, so a thread that may throw has to start after it is set.
std::vector<handler_call>* recorded = nullptr;
torqa_test::record_lock recorded_lock;

// Runs on whichever thread is ending, so it touches only `recorded`, under the lock that calls()
// takes as well.
void record_call(std::exception_ptr escaped, torqa::thread::id ending, const char* name)
{
    recorded_lock.under([&] {
        // The name is copied into the entry, so nothing depends on how long the handler's pointer
        // stays good. Null is turned into "" first, because a std::string must not be built from a
        // null pointer.
        recorded->push_back(
            {std::move(escaped), ending, name == nullptr ? "" : name, name != nullptr, torqa::this_thread::get_id()});
    });
}

// Installs the recording handler for the test's life and puts the one it
// replaced back.
class recording_handler {
public:
    recording_handler()
        : m_previous(torqa::set_thread_exception_handler(&record_call))
    {
        // The handler is already installed at this point but has nowhere to write until this line,
        // so tests construct this object before they start any thread that throws.
        recorded = &m_calls;
    }
    ~recording_handler()
    {
        // The old handler goes back before `recorded` is cleared; in the other order a thread
        // ending in between would make record_call write through null.
        torqa::set_thread_exception_handler(m_previous);
        recorded = nullptr;
    }
    // A copy would put the previous handler back a second time, and `recorded` holds the address
    // of this one object's vector.
    recording_handler(const recording_handler&) = delete;
    recording_handler& operator=(const recording_handler&) = delete;

    std::vector<handler_call> calls()
    {
        // Returns a copy made under the lock, so a test can go through the entries without holding
        // it.
        return recorded_lock.under([&] { return m_calls; });
    }

private:
    torqa::thread_exception_handler m_previous;
    std::vector<handler_call> m_calls;
};

// Looks the function up at run time, since not every Windows has it; tests skip, or expect no
// name, where it is absent.
bool can_name_threads()
{
    return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription") != nullptr;
}

// A callable of the table: it waits until the test has named its thread,
// then ends as the row says.
struct ending_row {
    const char* what;
    // Null for the empty wrapper, whose thread ends at once.
    std::exception_ptr thrown;
};

// The callable returned keeps a reference to `named`, so the event must outlive the thread; the
// launchers see to that by joining before they return.
torqa::function0<void> work_for(const ending_row& row, const event& named)
{
    // The empty wrapper cannot wait for anything: running it throws bad_function_call at once,
    // which is what the test expects of this row.
    if (row.thrown == nullptr) {
        return {};
    }
    // Copied out of the row so that the callable does not refer to it.
    const std::exception_ptr thrown = row.thrown;
    return [thrown, &named] {
        // Holds the throw back until the launcher has set the name; without the wait the handler
        // could run first and be given none.
        named.wait();
        std::rethrow_exception(thrown);
    };
}

// Has no base class, so code that catches only std::exception would miss it.
struct foreign_failure {
    int code;
};

// Each exception is made once here, which lets the test compare pointers and so ask for the very
// same exception, not merely an equal message. The null entry marks the row whose exception the
// library has to make itself.
std::vector<ending_row> ending_rows()
{
    return {
        {"a standard exception", std::make_exception_ptr(std::runtime_error("worker blew up"))},
        {"a type not derived from std::exception", std::make_exception_ptr(foreign_failure{7})},
        {"an empty wrapper", nullptr},
    };
}

// Each way of starting a thread: start it running `work`, name it, let it go
// on, join it and give what it kept.
struct launcher {
    const char* what;
    std::function<std::exception_ptr(const torqa::function0<void>& work, bool name_it, event& named,
                                     torqa::thread::id& started)>
        run;
};

std::vector<launcher> launchers()
{
    return {
        {"thread",
         [](const torqa::function0<void>& work, bool name_it, event& named, torqa::thread::id& started) {
             torqa::thread t(work);
             started = t.get_id();
             // Null in each row: a throwing callable is still waiting for `named`, and the empty
             // wrapper's thread, though perhaps already ended, has not been joined.
             EXPECT_EQ(t.exception(), nullptr);
             if (name_it) {
                 t.set_name("row worker");
             }
             // Set even when no name was given, since the callable waits for it either way and the
             // join would otherwise never return.
             named.set();
             t.join();
             return t.exception();
         }},
        {"jthread",
         [](const torqa::function0<void>& work, bool name_it, event& named, torqa::thread::id& started) {
             torqa::jthread t(work);
             started = t.get_id();
             if (name_it) {
                 t.set_name("row worker");
             }
             named.set();
             t.join();
             return t.exception();
         }},
        {"thread_group",
         [](const torqa::function0<void>& work, bool name_it, event& named, torqa::thread::id& started) {
             torqa::thread_group group;
             // This member returns normally, so the group has to pass over a member that kept
             // nothing to reach the one that throws.
             group.create_thread([] {});
             torqa::thread* const member = group.create_thread(work);
             started = member->get_id();
             if (name_it) {
                 member->set_name("row worker");
             }
             named.set();
             group.join_all();
             // The pointer from create_thread is still used after join_all, so the group has to
             // stay in scope until here.
             EXPECT_EQ(group.exception(), member->exception());
             return group.exception();
         }},
    };
}

// Three launchers by three rows give nine passes, each with its own handler, event and id.
TEST(escaped_exception, is_kept_for_after_the_join_and_told_once_to_the_handler_on_the_ending_thread)
{
    for (const launcher& l : launchers()) {
        for (const ending_row& row : ending_rows()) {
            SCOPED_TRACE(std::string(l.what) + ", " + row.what);
            // Made anew for each pass, so a count of one call below covers this pass alone.
            recording_handler handler;
            event named;
            torqa::thread::id started;
            // The empty wrapper's thread may be gone before set_name could reach it, so that row
            // is left unnamed and the handler must be given a null name.
            const bool name_it = row.thrown != nullptr && can_name_threads();
            const std::exception_ptr kept = l.run(work_for(row, named), name_it, named, started);
            ASSERT_NE(kept, nullptr);
            if (row.thrown != nullptr) {
                EXPECT_EQ(kept, row.thrown);
            } else {
                EXPECT_THROW(std::rethrow_exception(kept), torqa::bad_function_call);
            }
            const std::vector<handler_call> calls = handler.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].escaped, kept);
            EXPECT_EQ(calls[0].ending, started);
            EXPECT_EQ(calls[0].called_on, started);
            EXPECT_EQ(calls[0].named, name_it);
            EXPECT_EQ(calls[0].name, name_it ? "row worker" : "");
        }
    }
}

// Each start that names the thread before its callable runs; the callable
// throws at once. Gives the started thread's id and what was kept.
struct named_start {
    const char* what;
    std::function<std::exception_ptr(torqa::thread::id& started)> run;
};

// The launchers outlive this function's locals, so they capture by value: each holds its own copy
// of the name, the callables and the joining helpers.
std::vector<named_start> named_starts()
{
    const torqa::thread_name name("named at start");
    const torqa::function0<void> wrapped = [] { throw std::runtime_error("at once"); };
    // Throws its own argument, 3 in the rows below, so the thread can end this way only if the
    // argument was passed on.
    const auto with_argument = [](int code) { throw code; };
    const auto with_token = [](torqa::stop_token) { throw 7; };
    // Takes `auto&` so that one helper serves both thread and jthread.
    const auto kept = [](auto& t, torqa::thread::id& started) {
        started = t.get_id();
        t.join();
        return t.exception();
    };
    const auto kept_by_group = [](torqa::thread_group& group, torqa::thread* member, torqa::thread::id& started) {
        started = member->get_id();
        group.join_all();
        return group.exception();
    };
    return {
        {"thread from a wrapper",
         [=](torqa::thread::id& started) {
             torqa::thread t(name, wrapped);
             return kept(t, started);
         }},
        {"thread with an argument",
         [=](torqa::thread::id& started) {
             torqa::thread t(name, with_argument, 3);
             return kept(t, started);
         }},
        {"jthread with a token",
         [=](torqa::thread::id& started) {
             torqa::jthread t(name, with_token);
             return kept(t, started);
         }},
        {"group member from a wrapper",
         [=](torqa::thread::id& started) {
             torqa::thread_group group;
             return kept_by_group(group, group.create_thread(name, wrapped), started);
         }},
        {"group member with an argument",
         [=](torqa::thread::id& started) {
             torqa::thread_group group;
             return kept_by_group(group, group.create_thread(name, with_argument, 3), started);
         }},
    };
}

// Nothing delays the callable here, unlike in work_for: if the name were set only after the
// callable began, the throw could overtake it and the handler would be given null.
TEST(escaped_exception, a_thread_named_at_its_start_that_throws_at_once_carries_its_name_to_the_handler)
{
    if (!can_name_threads()) {
        GTEST_SKIP() << "the system keeps no thread names";
    }
    for (const named_start& start : named_starts()) {
        SCOPED_TRACE(start.what);
        recording_handler handler;
        torqa::thread::id started;
        const std::exception_ptr kept = start.run(started);
        // Only checked for not being null, since the rows throw different types and no pointer to
        // compare with exists beforehand.
        EXPECT_NE(kept, nullptr);
        const std::vector<handler_call> calls = handler.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ending, started);
        EXPECT_TRUE(calls[0].named);
        EXPECT_EQ(calls[0].name, "named at start");
    }
}

// The system's calls that read and set a description, as the library finds
// them, watched: a read on `paused_reader` waits a while for a set to land
// inside it, and a set notes whether one did.
using get_description = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using set_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
// Filled in before the lookup hook goes in, because the watched versions pass their calls on
// through these two.
get_description real_get = nullptr;
set_description real_set = nullptr;
// Zero matches no thread of the test, so reads pass straight through until a thread id is stored.
std::atomic<DWORD> paused_reader{0};
std::atomic<bool> reading{false};
std::atomic<bool> set_inside_read{false};
// Both point at events local to the test, which must outlive each call of the watched functions.
event* read_begun = nullptr;
event* name_set = nullptr;

// On the chosen thread it marks the read as open, tells the test, waits, and only then makes the
// real call, which stretches the time in which a set could land inside the read.
HRESULT WINAPI watched_get(HANDLE thread, PWSTR* description)
{
    const bool pause = GetCurrentThreadId() == paused_reader.load();
    if (pause) {
        reading = true;
        read_begun->set();
        // The time limit is what lets a correct library through: if it holds the set back until
        // the read is done, `name_set` cannot come during this wait, and a wait without end would
        // block both threads.
        name_set->wait(500);
    }
    const HRESULT res = real_get(thread, description);
    if (pause) {
        // Cleared only after the real call returns, so the whole read counts as open.
        reading = false;
    }
    return res;
}

HRESULT WINAPI watched_set(HANDLE thread, PCWSTR description)
{
    // Looked at before the real call, so a set that starts while a read is open is noted even if
    // the read ends meanwhile.
    if (reading.load()) {
        set_inside_read = true;
    }
    const HRESULT res = real_set(thread, description);
    // Signalled after the real set, so a paused read that wakes early goes on with the new
    // description in place.
    name_set->set();
    return res;
}

// A thread named as it ends by an exception: the handler reads its name on
// the ending thread while the test sets it. The system reads a description
// in two steps, and a set between them gives a torn name, so no set may land
// inside a read; the handler gets no name or the whole one.
TEST(escaped_exception, a_name_set_as_the_thread_ends_reaches_the_handler_whole_or_not_at_all)
{
    if (!can_name_threads()) {
        GTEST_SKIP() << "this system cannot name threads";
    }
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    real_get =
        reinterpret_cast<get_description>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
    real_set =
        reinterpret_cast<set_description>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    ASSERT_NE(real_get, nullptr);
    event begun;
    event set;
    read_begun = &begun;
    name_set = &set;
    // The flag is global and would otherwise carry over from an earlier run of this test in the
    // same process.
    set_inside_read = false;
    TORQA_HOOK(GetProcAddress)
    lookups("GetProcAddress", [&](HMODULE module, const char* name) -> FARPROC {
        if (std::strcmp(name, "GetThreadDescription") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&watched_get));
        }
        if (std::strcmp(name, "SetThreadDescription") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&watched_set));
        }
        // Lookups of other names go to the real function, so only the two description calls are
        // watched.
        return lookups.original()(module, name);
    });
    recording_handler handler;
    event go;
    torqa::thread t([&] {
        go.wait();
        throw std::runtime_error("at once");
    });
    // Stored before `go` is set: the thread compares its id while ending, and would not pause if
    // it got there first.
    paused_reader = t.get_id().native_id();
    go.set();
    // From here the reader is inside watched_get, so the set_name below is made while the read is
    // open.
    ASSERT_TRUE(begun.wait());
    EXPECT_TRUE(t.set_name("fresh worker"));
    t.join();
    // Turns the pause off again, so that no later thread given the same id waits on these local
    // events.
    paused_reader = 0;
    EXPECT_FALSE(set_inside_read.load());
    const std::vector<handler_call> calls = handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Both outcomes are right: a read finished before the set finds no name, and one after it
    // finds the full name. Only a partial name fails.
    if (calls[0].named) {
        EXPECT_EQ(calls[0].name, "fresh worker");
    }
}

TEST(escaped_exception, none_when_the_callable_returns_and_the_handler_is_not_called)
{
    recording_handler handler;
    torqa::thread t([] {});
    t.join();
    EXPECT_EQ(t.exception(), nullptr);
    torqa::jthread j([] {});
    j.join();
    EXPECT_EQ(j.exception(), nullptr);
    torqa::thread_group group;
    group.create_thread([] {});
    group.join_all();
    EXPECT_EQ(group.exception(), nullptr);
    EXPECT_TRUE(handler.calls().empty());
}

TEST(escaped_exception, is_null_until_the_join_even_once_the_thread_has_ended_and_moves_with_the_object)
{
    recording_handler handler;
    started_threads threads;
    torqa::thread t([] { throw std::runtime_error("early"); });
    // Threads are counted in the order they start, so 0 is `t`. Waiting for its end without
    // joining shows that the null below comes from the missing join, not from a thread still
    // running.
    ASSERT_TRUE(threads.ended(0));
    EXPECT_EQ(t.exception(), nullptr);
    t.join();
    const std::exception_ptr kept = t.exception();
    ASSERT_NE(kept, nullptr);
    torqa::thread moved(std::move(t));
    EXPECT_EQ(moved.exception(), kept);
    // The moved-from object must give the exception up, so that only one object reports it.
    EXPECT_EQ(t.exception(), nullptr);
    torqa::thread assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.exception(), kept);
    EXPECT_EQ(moved.exception(), nullptr);
    // Swapping with an object that holds nothing must carry the exception over and leave null
    // behind.
    assigned.swap(moved);
    EXPECT_EQ(moved.exception(), kept);
    EXPECT_EQ(assigned.exception(), nullptr);
    EXPECT_EQ(torqa::thread().exception(), nullptr);
}

TEST(escaped_exception, from_a_detached_thread_goes_to_the_handler_alone)
{
    recording_handler handler;
    started_threads threads;
    event go;
    torqa::thread t([&] {
        go.wait();
        throw std::runtime_error("detached");
    });
    // Read while `t` still stands for the thread, to compare with the id the handler is told.
    const torqa::thread::id id = t.get_id();
    t.detach();
    // Released only after the detach, so the throw is certain to happen when no object owns the
    // thread.
    go.set();
    // With no join to rely on, this wait makes sure the handler's call is recorded, and that the
    // thread has finished with `go` before it goes out of scope.
    ASSERT_TRUE(threads.ended(0));
    EXPECT_EQ(t.exception(), nullptr);
    const std::vector<handler_call> calls = handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ending, id);
    EXPECT_NE(calls[0].escaped, nullptr);
}

TEST(escaped_exception, swaps_with_the_thread_it_belongs_to_before_and_after_the_join)
{
    recording_handler handler;
    started_threads threads;
    torqa::thread throwing([] { throw std::runtime_error("swapped"); });
    torqa::thread returning([] {});
    ASSERT_TRUE(threads.ended(0));
    ASSERT_TRUE(threads.ended(1));
    // Both threads have ended but neither is joined, so the swap has to carry an exception not yet
    // visible: afterwards joining `returning` brings it out. The second swap, after the joins,
    // moves one already visible.
    swap(throwing, returning);
    throwing.join();
    returning.join();
    EXPECT_EQ(throwing.exception(), nullptr);
    ASSERT_NE(returning.exception(), nullptr);
    const std::exception_ptr kept = returning.exception();
    throwing.swap(returning);
    EXPECT_EQ(throwing.exception(), kept);
    EXPECT_EQ(returning.exception(), nullptr);
}

TEST(escaped_exception, a_detached_thread_ends_by_its_exception_without_an_owner)
{
    recording_handler handler;
    started_threads threads;
    // No event holds this thread back, so the throw may come before or after the detach; the
    // object must report null in either case.
    torqa::thread t([] { throw std::runtime_error("detached"); });
    t.detach();
    ASSERT_TRUE(threads.ended(0));
    EXPECT_EQ(t.exception(), nullptr);
    t.join();
    EXPECT_EQ(t.exception(), nullptr);
}

TEST(escaped_exception, a_group_keeps_the_first_in_the_order_of_its_members)
{
    recording_handler handler;
    const std::exception_ptr first = std::make_exception_ptr(std::runtime_error("first"));
    const std::exception_ptr second = std::make_exception_ptr(std::runtime_error("second"));
    event go;
    torqa::thread_group group;
    group.create_thread([&] { go.wait(); });
    group.create_thread([&] {
        go.wait();
        std::rethrow_exception(first);
    });
    // Ends before the member listed ahead of it.
    group.create_thread([&] { std::rethrow_exception(second); });
    // Still null although the third member may already have thrown, because nothing has been
    // joined.
    EXPECT_EQ(group.exception(), nullptr);
    go.set();
    group.join_all();
    // Order of membership decides, not time: `second` is thrown while the member ahead of it still
    // waits for `go`.
    EXPECT_EQ(group.exception(), first);
    // The handler hears of both, though the group keeps one.
    EXPECT_EQ(handler.calls().size(), 2u);
    // Kept once its member has left the group.
    group.create_thread([] { throw 1; });
    group.join_all();
    // The new member's exception does not replace the one already kept.
    EXPECT_EQ(group.exception(), first);
}

TEST(escaped_exception, the_handler_is_replaced_and_returned_and_null_calls_nothing)
{
    // `recorded` is null in this test, so record_call must not be called; it is replaced again
    // before any thread starts.
    const torqa::thread_exception_handler original = torqa::set_thread_exception_handler(&record_call);
    EXPECT_NE(original, nullptr);
    EXPECT_EQ(torqa::set_thread_exception_handler(nullptr), &record_call);
    started_threads threads;
    torqa::thread t([] { throw std::runtime_error("unheard"); });
    t.join();
    // With no handler set the exception is still kept for the owner, and the thread still ends
    // with code 0.
    EXPECT_NE(t.exception(), nullptr);
    EXPECT_EQ(threads.exit_code(0), 0u);
    // Getting null back shows that null was stored as given, not turned into the default handler.
    EXPECT_EQ(torqa::set_thread_exception_handler(original), nullptr);
}

void throwing_handler(std::exception_ptr, torqa::thread::id, const char*)
{
    throw std::logic_error("from the handler");
}

TEST(escaped_exception, one_thrown_by_the_handler_is_dropped_and_the_thread_ends_with_exit_code_0)
{
    const torqa::thread_exception_handler original = torqa::set_thread_exception_handler(&throwing_handler);
    started_threads threads;
    const std::exception_ptr thrown = std::make_exception_ptr(std::runtime_error("from the callable"));
    torqa::thread t([thrown] { std::rethrow_exception(thrown); });
    t.join();
    // Put back before the checks, so that later tests do not run with a handler that throws.
    torqa::set_thread_exception_handler(original);
    // The handler's logic_error must not take the place of what the callable threw.
    EXPECT_EQ(t.exception(), thrown);
    EXPECT_EQ(threads.exit_code(0), 0u);
}

// The child program's standard error and standard output, and its exit code.
struct child_run {
    std::string error_text;
    std::string output_text;
    // Not zero, so a child that never started fails the callers' check for exit code 0.
    DWORD code = 0xDEADBEEF;
};

// Reads until ReadFile fails, which it does once the pipe is empty and its last write handle is
// closed. The caller must therefore have closed its own write end, or this would block.
std::string read_all(HANDLE pipe)
{
    std::string text;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

child_run run_child(const char* program, const char* argument)
{
    child_run run;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    EXPECT_GT(length, 0u);
    std::string child(path, length);
    child = child.substr(0, child.find_last_of("\\/") + 1) + program;
    // TRUE makes the pipe handles inheritable, without which the child could not write to them.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE error_read = nullptr;
    HANDLE error_write = nullptr;
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    EXPECT_TRUE(CreatePipe(&error_read, &error_write, &inherited, 0));
    EXPECT_TRUE(CreatePipe(&output_read, &output_write, &inherited, 0));
    // The read ends stay with this process; only the write ends are meant for the child.
    SetHandleInformation(error_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_write;
    startup.hStdError = error_write;
    // The quotes keep a path with spaces together as the child's first argument.
    std::string command = "\"" + child + "\" " + argument;
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    EXPECT_TRUE(created) << child;
    // The child has its own copies by now. Closing these leaves it the only writer, so read_all
    // sees the end of the data once it exits.
    CloseHandle(error_write);
    CloseHandle(output_write);
    if (created) {
        // Small output: the pipes' buffers hold it all until the child ends.
        const DWORD res = WaitForSingleObject(process.hProcess, 60000);
        if (res != WAIT_OBJECT_0) {
            // A child that hangs is ended with 99, so the run fails on its code too, and the pipes
            // close so that the reads below can finish.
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

TEST(escaped_exception, the_default_handler_prints_one_line_in_a_debug_build_and_nothing_in_a_release_build)
{
    const child_run run = run_child("thread_exception_child.exe", "short");
    ASSERT_EQ(run.code, 0u) << run.error_text;
    // The child prints the id of the thread that threw.
    const std::string id = run.output_text;
    ASSERT_FALSE(id.empty());
    // A what() too long for the line is cut, and the line still ends.
    const child_run long_run = run_child("thread_exception_child.exe", "long");
    ASSERT_EQ(long_run.code, 0u) << long_run.error_text;
#ifdef NDEBUG
    EXPECT_EQ(run.error_text, "");
    EXPECT_EQ(long_run.error_text, "");
#else
    const std::string name = can_name_threads() ? " \"blown worker\"" : "";
    // Standard error is a text stream: the line ends as Windows lines do.
    EXPECT_EQ(run.error_text, "torqa: thread " + id + name + " ended by an exception: worker blew up\r\n");
    // Only the start is compared, as the place where the long text is cut is left open.
    const std::string head = "torqa: thread " + long_run.output_text + name + " ended by an exception: xxx";
    EXPECT_EQ(long_run.error_text.compare(0, head.size(), head), 0) << long_run.error_text;
    ASSERT_GE(long_run.error_text.size(), 2u);
    EXPECT_EQ(long_run.error_text.substr(long_run.error_text.size() - 2), "\r\n");
    // The first newline being the last character proves there is exactly one line.
    EXPECT_EQ(long_run.error_text.find('\n'), long_run.error_text.size() - 1);
#endif
}

} // namespace

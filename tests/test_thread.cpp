// Thread objects: the start handshake, how a thread ends, identity, join,
// destruction, sleep, and the ways a start can fail.
#include <torqa/exceptions.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "thread_support.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using torqa_test::event;
using torqa_test::os_object_ledger;
using torqa_test::started_threads;

// A callable whose copies on any thread but the test's are slow, so a
// constructor that returned before the new thread's copy was taken would
// see no copy made yet.
struct slow_copy {
    // Has to be set before the first copy is made. Left at 0, the copies made on the test's own
    // thread while wrapping would be slow and counted too.
    static inline DWORD test_thread = 0;
    static inline std::atomic<int> copies_elsewhere{0};
    std::string text;
    const event* go;
    std::string* seen;

    slow_copy(std::string t, const event* g, std::string* s)
        : text(std::move(t))
        , go(g)
        , seen(s)
    {
    }
    slow_copy(const slow_copy& other)
        : go(other.go)
        , seen(other.seen)
    {
        // The count goes up only after the 50 ms delay, so a constructor that did not wait would
        // most likely still read 0. The text is copied last, which means the source has to stay
        // alive for the whole copy.
        if (GetCurrentThreadId() != test_thread) {
            Sleep(50);
            ++copies_elsewhere;
        }
        text = other.text;
    }
    void operator()() const
    {
        go->wait();
        *seen = text;
    }
};

TEST(thread_start, returns_once_the_new_thread_holds_its_copy_so_the_caller_may_destroy_its_wrapper)
{
    slow_copy::test_thread = GetCurrentThreadId();
    slow_copy::copies_elsewhere = 0;
    event go;
    std::string seen;
    auto work = std::make_unique<torqa::function0<void>>(slow_copy("the thread's own copy", &go, &seen));

    torqa::thread t(*work);
    // Exactly 1: the new thread took its copy before the constructor returned, and took it only
    // once.
    EXPECT_EQ(slow_copy::copies_elsewhere, 1);
    // The wrapper is destroyed before go is set, so the text the thread writes to seen can only
    // come from its own copy.
    work.reset();
    go.set();
    t.join();
    EXPECT_EQ(seen, "the thread's own copy");
}

TEST(thread_start, a_plain_function_and_a_function_object_convert_to_the_constructors_wrapper)
{
    // Static because count() is a static member of a local struct and cannot reach the test's
    // automatic variables. The lambda can use it without a capture for the same reason.
    static std::atomic<int> runs{0};
    struct functions {
        static void count() { ++runs; }
    };
    // A static keeps its value if the test is repeated in the same process, so it is reset here.
    runs = 0;
    torqa::thread from_function(&functions::count);
    torqa::thread from_object([] { runs += 10; });
    from_function.join();
    from_object.join();
    // 1 from the function plus 10 from the object. The unequal steps show which one did not run:
    // 10 means the function is missing, 1 the object.
    EXPECT_EQ(runs, 11);
}

TEST(thread_end, is_quiet_with_exit_code_0_whatever_the_callable_does)
{
    struct ending {
        const char* what;
        torqa::function0<void> work;
    };
    const ending endings[] = {
        {"returns", [] {}},
        {"is empty", {}},
        {"throws a standard exception", [] { throw std::runtime_error("from the callable"); }},
        {"throws something else", [] { throw 7; }},
    };
    for (const ending& e : endings) {
        // A fresh recorder for each row, so index 0 is that row's thread.
        started_threads threads;
        torqa::thread t(e.work);
        ASSERT_EQ(threads.count(), 1u) << e.what;
        ASSERT_TRUE(threads.ended(0)) << e.what;
        EXPECT_EQ(threads.exit_code(0), 0u) << e.what;
        t.join();
    }
}

TEST(thread_identity, is_the_os_thread_on_one_thread_across_threads_and_inside_a_started_thread)
{
    // A default-constructed object describes the thread that constructs it, so these two separate
    // objects have to compare equal.
    const torqa::thread here;
    const torqa::thread again;
    EXPECT_TRUE(here == again);
    EXPECT_FALSE(here != again);

    event published;
    event compared;
    // The new thread may run before the constructor of started has returned, so it reaches the
    // object through this pointer and only after published is set.
    const torqa::thread* started_object = nullptr;
    // Each flag starts at the opposite of the expected value, so a comparison that never ran fails
    // the test instead of passing unnoticed.
    bool equal_to_its_object = false;
    bool unequal_to_its_object = true;
    bool equal_to_the_test_thread = true;
    bool unequal_to_the_test_thread = false;
    torqa::thread started([&] {
        if (published.wait()) {
            const torqa::thread inside;
            equal_to_its_object = inside == *started_object;
            unequal_to_its_object = inside != *started_object;
            equal_to_the_test_thread = inside == here;
            unequal_to_the_test_thread = inside != here;
        }
        // Set outside the if, so the test is woken even when the wait for published ran out.
        compared.set();
    });
    started_object = &started;
    published.set();
    ASSERT_TRUE(compared.wait());
    EXPECT_TRUE(equal_to_its_object);
    EXPECT_FALSE(unequal_to_its_object);
    EXPECT_FALSE(equal_to_the_test_thread);
    EXPECT_TRUE(unequal_to_the_test_thread);
    EXPECT_FALSE(started == here);
    EXPECT_TRUE(started != here);
    started.join();
}

// Once joined, an object describes no thread: it compares as get_id() does,
// equal to every other object that describes none and to none that runs.
TEST(thread_identity, a_joined_object_compares_as_its_get_id_does)
{
    torqa::thread first([] {});
    torqa::thread second([] {});
    // Both callables are empty and may have ended already. The objects still differ, because it is
    // join that takes the identity away, not the end of the thread.
    EXPECT_TRUE(first != second);
    first.join();
    second.join();
    ASSERT_EQ(first.get_id(), second.get_id());
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first != second);
    torqa::thread moved_from([] {});
    torqa::thread taken(std::move(moved_from));
    // Being moved from leaves an object describing no thread, just as join does, while taken now
    // carries the identity.
    EXPECT_TRUE(moved_from == first);
    EXPECT_TRUE(taken != first);
    // A default-constructed object is not one that describes no thread: it stands for the calling
    // thread, so it differs from a joined one.
    EXPECT_TRUE(first != torqa::thread());
    taken.join();
}

TEST(thread_join, an_ended_thread_joins_at_once_and_its_handle_is_closed_once)
{
    started_threads threads;
    // Both recorders are set up before the thread starts and outlive the inner block, so a close
    // made by the destructor would be counted as well.
    os_object_ledger ledger;
    {
        torqa::thread t([] {});
        ASSERT_TRUE(threads.ended(0));
        t.join();
        EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1);
        // The object describes no thread any more, so a second join has nothing to wait for and
        // must not close the handle again.
        t.join();
        EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1);
    }
    EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1);
}

TEST(thread_join, waits_for_a_running_thread_to_end)
{
    started_threads threads;
    event release;
    std::atomic<bool> finished{false};
    torqa::thread t([&] {
        release.wait();
        // Keeps the thread running for a while after its release, so that a join that did not wait
        // would most likely find finished still false.
        Sleep(20);
        finished = true;
    });
    release.set();
    t.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(threads.ended(0, 0));
}

// Joins that would wait on the calling thread itself are made on a started
// thread, so that a hang shows as a bounded wait running out.
TEST(thread_join, an_object_describing_the_calling_thread_returns_at_once)
{
    os_object_ledger ledger;
    event returned;
    torqa::thread helper([&] {
        // This object describes the helper itself, so a join that really waited would never
        // return.
        torqa::thread me;
        me.join();
        returned.set();
    });
    EXPECT_TRUE(returned.wait());
    // GetCurrentThread() returns the same pseudo handle value on every thread, so asking from the
    // test's thread also covers a close made on the helper.
    EXPECT_EQ(ledger.closes(GetCurrentThread()), 0);
    helper.join();
}

TEST(thread_join, by_the_thread_on_its_own_object_returns_and_leaves_the_object_joinable)
{
    started_threads threads;
    os_object_ledger ledger;
    event published;
    event returned;
    torqa::thread* self = nullptr;
    torqa::thread t([&] {
        if (published.wait()) {
            self->join();
        }
        returned.set();
    });
    self = &t;
    published.set();
    ASSERT_TRUE(returned.wait());
    // The join from inside must not give up the handle, since the join below still needs it to
    // wait for the thread's end.
    EXPECT_EQ(ledger.closes(threads.library_handle(0)), 0);
    t.join();
    EXPECT_TRUE(threads.ended(0, 0));
    EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1);
}

TEST(thread_destruction, of_an_unjoined_object_closes_the_handle_without_waiting)
{
    started_threads threads;
    os_object_ledger ledger;
    // The events are declared outside the block because the thread goes on using them after its
    // object is destroyed.
    event release;
    event finished;
    {
        torqa::thread t([&] {
            release.wait();
            finished.set();
        });
    }
    // release is still unset here. A destructor that waited would have held until the thread's own
    // wait ran out, and the thread would no longer be running.
    EXPECT_TRUE(threads.running(0));
    EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1);
    release.set();
    EXPECT_TRUE(finished.wait());
    EXPECT_TRUE(threads.ended(0));
}

TEST(thread_sleep, waits_toward_the_deadline_in_at_most_five_passes)
{
    using ticks = long long;
    struct pass_case {
        const char* what;
        ticks deadline_ms;    // from the driven clock's start
        double clock_advance; // how far the clock moves per millisecond slept
        std::vector<DWORD> sleeps;
    };
    // At half speed, sleeping 1000 ms moves the clock 500 ms and leaves 500, then 250, 125 and
    // 62.5, which rounds to 63. The fifth pass is the last, although 31 ms remain. A deadline
    // already reached still gets one sleep of 0.
    const pass_case cases[] = {
        {"a past deadline", -5000, 0.0, {0}},
        {"a deadline now", 0, 0.0, {0}},
        {"a clock that stands still", 10000, 0.0, {10000, 10000, 10000, 10000, 10000}},
        {"a clock that keeps up", 250, 1.0, {250}},
        {"a clock at half speed", 1000, 0.5, {1000, 500, 250, 125, 63}},
    };
    const torqa::xtime start{1700000000, 0};
    for (const pass_case& c : cases) {
        torqa_test::driven_clock clock(start);
        std::vector<DWORD> sleeps;
        TORQA_HOOK(Sleep)
        sleep_hook("Sleep", [&](DWORD ms) {
            // The hook records the request without calling the real Sleep, so the row that asks
            // for 50 seconds takes no time.
            sleeps.push_back(ms);
            // A millisecond is 10000 ticks: 63 ms at half speed moves the clock by 315000 ticks,
            // or 31.5 ms.
            const ticks advance = ticks(double(ms) * 10000 * c.clock_advance);
            clock.set(torqa_test::from_ticks(torqa_test::to_ticks(clock.now()) + advance));
        });
        const torqa::xtime deadline = torqa_test::from_ticks(torqa_test::to_ticks(start) + c.deadline_ms * 10000);
        torqa::thread::sleep(deadline);
        EXPECT_EQ(sleeps, c.sleeps) << c.what;
    }
}

TEST(thread_sleep, returns_at_the_deadline_on_the_real_clock)
{
    const torqa::xtime deadline = torqa_test::from_now(40);
    torqa::thread::sleep(deadline);
    torqa::xtime now{};
    torqa::xtime_get(&now, torqa::TIME_UTC);
    // Waits are rounded to the nearest millisecond, so the last may end up
    // to half a millisecond short.
    const torqa::xtime bound = torqa_test::from_ticks(torqa_test::to_ticks(deadline) - 10000);
    // The 10000 ticks taken off are 1 ms, twice the possible rounding loss. No upper limit is
    // checked, so a busy machine cannot fail the test.
    EXPECT_GE(torqa::xtime_compare(now, bound), 0);
}

TEST(thread_yield, gives_up_the_time_slice_with_one_zero_sleep)
{
    std::vector<DWORD> sleeps;
    TORQA_HOOK(Sleep) sleep_hook("Sleep", [&](DWORD ms) { sleeps.push_back(ms); });
    torqa::thread::yield();
    // The braces make a vector holding one element of value 0, so this checks both the number of
    // sleeps and the argument.
    EXPECT_EQ(sleeps, std::vector<DWORD>{0});
}

TEST(thread_start_failure, throws_thread_resource_error_and_leaves_nothing_behind)
{
    using torqa_test::start_fault;
    struct failure_case {
        const char* what;
        start_fault injected;
    };
    const failure_case cases[] = {
        {"_beginthreadex fails", start_fault::thread_start},
        {"the handshake mutex gets no storage", start_fault::handshake_mutex},
        {"the handshake condition gets no semaphore", start_fault::handshake_condition},
    };
    std::atomic<int> runs{0};
    const torqa::function0<void> work([&runs] { ++runs; });
    for (const failure_case& c : cases) {
        started_threads threads;
        os_object_ledger ledger;
        torqa_test::injected_start_fault fault(c.injected, threads, ledger);
        EXPECT_THROW(torqa::thread t(work), torqa::thread_resource_error) << c.what;
        fault.end();
        // Only the first row gets as far as trying to start a thread. A handshake object that
        // cannot be made stops the constructor before that, hence 0 attempts.
        EXPECT_EQ(threads.attempts(), c.injected == start_fault::thread_start ? 1 : 0) << c.what;
        // Unlike attempts(), this counts threads that did start, so it is 0 in the first row too.
        EXPECT_EQ(threads.count(), 0u) << c.what;
        EXPECT_EQ(ledger.unbalanced_objects(), 0u) << c.what;
        EXPECT_EQ(ledger.live_sections(), 0u) << c.what;
    }
    EXPECT_EQ(runs, 0);
}

// A callable large enough to be told apart from every other allocation.
struct bulky {
    char data[3000] = {};
    std::atomic<int>* runs;
    void operator()() const { ++*runs; }
};

// A callable whose copies fail on any thread but the test's.
struct refuses_to_travel {
    static inline DWORD test_thread = 0;
    std::atomic<int>* runs;
    explicit refuses_to_travel(std::atomic<int>* r)
        : runs(r)
    {
    }
    refuses_to_travel(const refuses_to_travel& other)
        : runs(other.runs)
    {
        // Copies on the test's thread succeed, which lets the callable be wrapped and handed to
        // the constructor before the new thread's copy throws.
        if (GetCurrentThreadId() != test_thread) {
            throw std::runtime_error("no copy here");
        }
    }
    void operator()() const { ++*runs; }
};

// Here the thread does start, unlike in the test above. The failure has to travel back to the
// constructor, which throws on the calling thread, while the new thread still ends with exit code
// 0.
void expect_copy_failure_on_the_new_thread(const torqa::function0<void>& work, const char* what)
{
    started_threads threads;
    os_object_ledger ledger;
    EXPECT_THROW(torqa::thread t(work), torqa::thread_resource_error) << what;
    ASSERT_EQ(threads.count(), 1u) << what;
    // The constructor waited for the new thread to end before it threw.
    EXPECT_TRUE(threads.ended(0, 0)) << what;
    EXPECT_EQ(threads.exit_code(0), 0u) << what;
    EXPECT_EQ(ledger.closes(threads.library_handle(0)), 1) << what;
    EXPECT_EQ(ledger.unbalanced_objects(), 0u) << what;
    EXPECT_EQ(ledger.live_sections(), 0u) << what;
}

TEST(thread_start_failure, a_copy_that_fails_on_the_new_thread_ends_it_and_throws_thread_resource_error)
{
    const DWORD test_thread = GetCurrentThreadId();
    std::atomic<int> runs{0};
    {
        // Wrapped before the allocation failure is armed. The block ends the injection before the
        // second case begins.
        const torqa::function0<void> work(bulky{{}, &runs});
        torqa_test::allocation_failure no_memory_there(
            [test_thread](long, std::size_t size) {
                // Both conditions are needed: the size picks out the callable's copy, and the
                // thread id spares copies made by the test itself.
                return size == sizeof(bulky) && GetCurrentThreadId() != test_thread;
            },
            "test_thread.exe");
        expect_copy_failure_on_the_new_thread(work, "the copy's allocation fails");
        EXPECT_EQ(no_memory_there.failures(), 1);
    }
    // Set before the conversion to a wrapper on the next line, which copies the callable on this
    // thread and would otherwise throw here.
    refuses_to_travel::test_thread = test_thread;
    expect_copy_failure_on_the_new_thread(refuses_to_travel(&runs), "the copy's constructor throws");
    EXPECT_EQ(runs, 0);
}

#ifndef NDEBUG
TEST(thread_assertions, failed_waits_and_closes_are_reported_and_the_operation_goes_on)
{
    started_threads threads;
    torqa_test::assertion_recorder recorder;
    // Atomic because the hooks read it on whichever thread makes the call, while the test changes
    // it.
    std::atomic<HANDLE> target{nullptr};
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE h, DWORD ms) -> DWORD {
        // The real wait is carried out first and only its result is replaced, so the thread has
        // truly ended when the failure is reported. The close hook works the same way.
        const DWORD res = waits.original()(h, ms);
        return h == target ? WAIT_FAILED : res;
    });
    TORQA_HOOK(CloseHandle)
    closes("CloseHandle", [&](HANDLE h) -> BOOL {
        const BOOL res = closes.original()(h);
        return h == target ? FALSE : res;
    });
    // Compares the whole list in order, then clears it, so each step sees only its own reports.
    const auto expect_reports = [&](const std::vector<std::string>& expressions, const char* what) {
        EXPECT_EQ(recorder.expressions(), expressions) << what;
        for (const torqa_test::assertion& a : recorder.recorded()) {
            EXPECT_EQ(a.file, "src/thread.cpp") << what;
        }
        recorder.clear();
    };
    {
        torqa::thread joined([] {});
        target = threads.library_handle(0);
        joined.join();
        EXPECT_TRUE(threads.ended(0, 0));
        // Two reports in this order show that join went on to close the handle after its wait had
        // failed.
        expect_reports({"res == WAIT_OBJECT_0", "res"}, "join");
        // The handle is closed by now and the system may give its value to another object, so the
        // hooks must stop matching it.
        target = nullptr;
    }
    expect_reports({}, "destruction of a joined object");
    {
        torqa::thread unjoined([] {});
        target = threads.library_handle(1);
    }
    // A single report, from the close. A destructor that waited on the handle would have added the
    // failed wait before it.
    expect_reports({"res"}, "destruction of an unjoined object");
    target = nullptr;
    EXPECT_TRUE(threads.ended(1));
}
#endif

} // namespace

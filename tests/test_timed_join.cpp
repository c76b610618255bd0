// Joins with a deadline: thread::try_join_until and _for, and
// thread_group::try_join_all_until and _for.
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "sync_support.hpp"
#include "thread_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using torqa_test::event;

// Runs joins that take a deadline or a stop token against real threads and clocks. Two tables of
// callables, one for deadlines and one for tokens, let a single test body cover many forms; the
// group tests call thread_group directly. Most threads are parked on an event that the test sets,
// so a join's result follows from that event and not from scheduling. Lower time bounds equal the
// deadline exactly, while upper ones are loose. The last test hooks two Win32 calls to swap a
// group member in the middle of a wait.
constexpr auto patience = std::chrono::milliseconds(torqa_test::patience_ms);

// A source that is never asked to stop, for the forms with a token.
torqa::stop_source& unstopped()
{
    // One source serves all the token forms in the table, so a stop requested on it would end
    // later joins early as well.
    static torqa::stop_source source;
    return source;
}

// Each timed join of one thread, to a deadline `d` from now, with the clock
// it must not give up before.
struct timed_join {
    const char* what;
    // `d` is relative: forms that need a time point add it to the clock inside the call, so time
    // spent building the table or in earlier rows does not eat into the deadline.
    std::function<bool(torqa::thread& t, std::chrono::milliseconds d)> join;
    // Picks the clock for the lower bound. A system clock that is adjusted during the wait can
    // make the time elapsed on the steady clock differ from `d`.
    bool on_system_clock;
};

std::vector<timed_join> timed_joins()
{
    return {
        {"try_join_for", [](torqa::thread& t, std::chrono::milliseconds d) { return t.try_join_for(d); }, false},
        {"try_join_until on steady_clock",
         [](torqa::thread& t, std::chrono::milliseconds d) { return t.try_join_until(steady_clock::now() + d); },
         false},
        {"try_join_until on system_clock",
         [](torqa::thread& t, std::chrono::milliseconds d) { return t.try_join_until(system_clock::now() + d); }, true},
        {"try_join_until an xtime",
         [](torqa::thread& t, std::chrono::milliseconds d) { return t.try_join_until(torqa::xtime_after(d)); }, true},
        {"try_join_for with a token",
         [](torqa::thread& t, std::chrono::milliseconds d) { return t.try_join_for(d, unstopped().get_token()); },
         false},
        {"try_join_until on steady_clock with a token",
         [](torqa::thread& t, std::chrono::milliseconds d) {
             return t.try_join_until(steady_clock::now() + d, unstopped().get_token());
         },
         false},
        {"try_join_until an xtime with a token",
         [](torqa::thread& t, std::chrono::milliseconds d) {
             return t.try_join_until(torqa::xtime_after(d), unstopped().get_token());
         },
         true},
    };
}

// Each join with a token, with no deadline that could end it first.
std::vector<std::function<bool(torqa::thread& t, const torqa::stop_token& token)>> token_joins()
{
    return {
        [](torqa::thread& t, const torqa::stop_token& token) { return t.join(token); },
        [](torqa::thread& t, const torqa::stop_token& token) { return t.try_join_for(60s, token); },
        [](torqa::thread& t, const torqa::stop_token& token) {
            return t.try_join_until(steady_clock::now() + 60s, token);
        },
        [](torqa::thread& t, const torqa::stop_token& token) {
            return t.try_join_until(torqa::xtime_after(60s), token);
        },
    };
}

TEST(try_join, never_true_for_a_live_thread_nor_false_before_the_deadline)
{
    for (const timed_join& form : timed_joins()) {
        SCOPED_TRACE(form.what);
        event go;
        torqa::thread t([&] { go.wait(); });
        // Both clocks are read before the join computes its deadline, so the measured time cannot
        // fall short of `d`: a start at 0 ms and a deadline set at 1 ms end at 61 ms or later.
        const auto start = steady_clock::now();
        const auto system_start = system_clock::now();
        EXPECT_FALSE(form.join(t, 60ms));
        if (form.on_system_clock) {
            EXPECT_GE(system_clock::now() - system_start, 60ms);
        } else {
            EXPECT_GE(steady_clock::now() - start, 60ms);
        }
        EXPECT_TRUE(t.joinable());
        // A zero wait only polls: the thread is still parked on `go`, so the answer must again be
        // false.
        EXPECT_FALSE(form.join(t, 0ms));
        EXPECT_TRUE(t.joinable());
        go.set();
        t.join();
    }
}

TEST(try_join, true_promptly_once_the_thread_ends_and_the_object_is_then_joined)
{
    for (const timed_join& form : timed_joins()) {
        SCOPED_TRACE(form.what);
        event go;
        torqa::thread t([&] {
            go.wait();
            // The exception gives the join something to hand over, which is checked through
            // exception() after the join.
            throw 5;
        });
        // Saved now because a joined object's id equals the default one; the later check that this
        // id was not the default shows that the join changed it.
        const torqa::thread::id id = t.get_id();
        torqa::thread releaser([&] {
            torqa::thread::sleep_for(50ms);
            go.set();
        });
        const auto start = steady_clock::now();
        // The thread ends after about 50 ms, so returning within 10 s shows that its end woke the
        // join and not the 60 s deadline.
        EXPECT_TRUE(form.join(t, 60s));
        EXPECT_LT(steady_clock::now() - start, 10s);
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(t.get_id(), torqa::thread::id());
        EXPECT_NE(id, torqa::thread::id());
        EXPECT_NE(t.exception(), nullptr);
        EXPECT_TRUE(form.join(t, 0ms)) << "an object already joined";
        releaser.join();
    }
}

TEST(try_join, a_stop_ends_each_join_with_a_token_leaving_the_thread_joinable_and_a_later_one_joins_it)
{
    for (const auto& join : token_joins()) {
        event go;
        torqa::thread t([&] {
            go.wait();
            throw 5;
        });
        // `go` is still unset here, so the thread cannot have ended and the join has only the stop
        // to return for.
        sync_test::expect_ended_by_a_stop([&](const torqa::stop_token& token) { return join(t, token); });
        EXPECT_TRUE(t.joinable());
        go.set();
        torqa::stop_source stopped;
        stopped.request_stop();
        // A thread that has ended is joined even by a stopped token.
        ASSERT_EQ(WaitForSingleObject(t.native_handle(), torqa_test::patience_ms), WAIT_OBJECT_0);
        // Both conditions hold by now, thread ended and stop requested, and the ended thread must
        // win.
        EXPECT_TRUE(join(t, stopped.get_token()));
        EXPECT_FALSE(t.joinable());
        EXPECT_NE(t.exception(), nullptr);
    }
}

TEST(try_join, by_the_thread_on_its_own_object_is_false_and_leaves_it_joinable)
{
    torqa::thread* self = nullptr;
    event published;
    // Both flags start at the opposite of what is expected, so a body that never stored its
    // results fails the checks.
    bool result = true;
    bool joinable_after = false;
    torqa::thread t([&] {
        published.wait();
        result = self->try_join_for(10ms);
        joinable_after = self->joinable();
    });
    // The pointer is stored before `published` is set, and the thread reads it only after its wait
    // on that event.
    self = &t;
    published.set();
    ASSERT_TRUE(t.try_join_for(patience));
    EXPECT_FALSE(result);
    EXPECT_TRUE(joinable_after);
}

TEST(try_join_all, false_while_a_member_runs_and_true_once_all_have_ended)
{
    torqa::thread_group group;
    event go;
    // This member ends at once, so a false result from the group comes from the slow one alone.
    group.create_thread([] {});
    torqa::thread* const slow = group.create_thread([&] { go.wait(); });
    auto start = steady_clock::now();
    EXPECT_FALSE(group.try_join_all_for(60ms));
    EXPECT_GE(steady_clock::now() - start, 60ms);
    EXPECT_TRUE(slow->joinable());
    start = steady_clock::now();
    // The deadline is kept in a variable so that the check compares the clock with the very time
    // point the group was given.
    const auto deadline = system_clock::now() + 40ms;
    EXPECT_FALSE(group.try_join_all_until(deadline));
    EXPECT_GE(system_clock::now(), deadline);
    go.set();
    EXPECT_TRUE(group.try_join_all_until(steady_clock::now() + 60s));
    EXPECT_FALSE(slow->joinable());
    EXPECT_TRUE(group.try_join_all_for(0ms));
}

TEST(try_join_all, holds_no_lock_while_it_waits_so_a_member_may_add_a_thread_which_is_joined_too)
{
    torqa::thread_group group;
    event go;
    std::atomic<bool> added_ran{false};
    group.create_thread([&] {
        go.wait();
        // Would deadlock against a join that held the group's mutex.
        group.create_thread([&] {
            // The sleep keeps the added thread running after its creator ends, so a join that
            // looked only at the members present at its start would return with `added_ran` still
            // false.
            torqa::thread::sleep_for(30ms);
            added_ran = true;
        });
        EXPECT_GE(group.size(), 2u);
    });
    torqa::thread releaser([&] {
        torqa::thread::sleep_for(30ms);
        go.set();
    });
    EXPECT_TRUE(group.try_join_all_for(patience));
    EXPECT_TRUE(added_ran.load());
    // Joined members stay in the group, so both still count.
    EXPECT_EQ(group.size(), 2u);
    releaser.join();
}

TEST(try_join_all, a_member_removed_and_destroyed_while_waited_on_is_safe)
{
    torqa::thread_group group;
    event go;
    torqa::thread* const member = group.create_thread([&] { go.wait(); });
    torqa::thread remover([&] {
        torqa::thread::sleep_for(30ms);
        // Removal comes before `go` is set, so the member is still running when it leaves the
        // group. From then on this thread owns the object and must join and delete it.
        group.remove_thread(member);
        go.set();
        member->join();
        delete member;
    });
    EXPECT_TRUE(group.try_join_all_for(patience));
    remover.join();
    EXPECT_EQ(group.size(), 0u);
}

// The waited member is removed and destroyed, and another thread object is
// built in its storage and added, all while the wait is on: the wait ends
// with the old thread, and the new one, never waited for, must not be joined
// without the deadline.
TEST(try_join_all, a_new_member_in_the_storage_of_the_one_waited_for_is_waited_for_to_the_deadline)
{
    torqa::thread_group group;
    event old_go;
    event new_go;
    // Raw storage lets a second thread object take the same address, so a pointer comparison
    // cannot tell the new member from the old.
    void* const storage = ::operator new(sizeof(torqa::thread));
    torqa::thread* const member = new (storage) torqa::thread([&] { old_go.wait(); });
    group.add_thread(member);
    // The group waits on a handle of its own for the member's thread.
    const HANDLE old_handle = member->native_handle();
    HANDLE waited = nullptr;
    TORQA_HOOK(DuplicateHandle)
    copies("DuplicateHandle", [&](HANDLE from_process, HANDLE source, HANDLE to_process, HANDLE* target, DWORD access,
                                  BOOL inherit, DWORD options) {
        const BOOL made = copies.original()(from_process, source, to_process, target, access, inherit, options);
        // Only the first successful duplicate of the old thread's handle is kept, which is how the
        // wait hook recognises the group's wait.
        if (made && source == old_handle && waited == nullptr) {
            waited = *target;
        }
        return made;
    });
    bool replaced = false;
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        if (!replaced && waited != nullptr && object == waited) {
            // Set before the swap begins, so a wait made from inside it cannot start a second one.
            replaced = true;
            group.remove_thread(member);
            old_go.set();
            member->join();
            member->~thread();
            // The wait is bounded so that a join ignoring the deadline would return in the end and
            // fail the test instead of hanging it.
            new (storage) torqa::thread([&] { new_go.wait(3000); });
            group.add_thread(member);
        }
        // After the swap the old thread has already ended, so this wait returns at once and most
        // of the 300 ms remains for the new member.
        return waits.original()(object, ms);
    });
    const auto start = steady_clock::now();
    EXPECT_FALSE(group.try_join_all_for(300ms));
    EXPECT_GE(steady_clock::now() - start, 300ms);
    // Without this check, a swap that never happened could still give the expected false result.
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(member->joinable());
    new_go.set();
    // The group must let go of the object before it is destroyed by hand, since its storage did
    // not come from a plain new expression.
    group.remove_thread(member);
    member->join();
    member->~thread();
    ::operator delete(storage);
}

} // namespace

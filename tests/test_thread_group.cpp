// Thread groups: membership, ownership, joining, destruction, failures and
// concurrent use.
#include <torqa/exceptions.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "thread_support.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using torqa_test::event;
using torqa_test::heap_log;
using torqa_test::os_object_ledger;
using torqa_test::started_threads;

#ifndef NDEBUG
// Keeps the failed assertions raised in src/thread.cpp, in the order recorded, so that one from
// another source file cannot upset a test's comparison.
std::vector<std::string> reported_from_thread_cpp(const torqa_test::assertion_recorder& recorder)
{
    std::vector<std::string> expressions;
    for (const torqa_test::assertion& a : recorder.recorded()) {
        if (a.file == "src/thread.cpp") {
            expressions.push_back(a.expression);
        }
    }
    return expressions;
}
#endif

TEST(thread_group_basics, an_empty_group_joins_at_once_and_destroys_nothing)
{
    // Made before the group and read after the inner block, so the log covers the group's
    // construction and destruction alike. The other tests here use the same layout.
    heap_log heap;
    {
        torqa::thread_group group;
        group.join_all();
    }
    // Only what the group itself allocated was released.
    EXPECT_EQ(heap.foreign_deletions(), 0u);
    EXPECT_EQ(heap.live(), 0u);
}

TEST(thread_group_basics, a_group_whose_mutex_gets_no_storage_is_not_made)
{
    torqa_test::allocation_failure no_memory;
    // A failed allocation in the constructor has to surface as the library's resource error rather
    // than as std::bad_alloc.
    EXPECT_THROW(torqa::thread_group group, torqa::thread_resource_error);
}

TEST(thread_group_membership, adding_a_member_again_leaves_one_entry)
{
#ifndef NDEBUG
    torqa_test::assertion_recorder recorder;
#endif
    // Allocated before the log is installed, so `live` counts the group's blocks and not this
    // object.
    auto* member = new torqa::thread([] {});
    heap_log heap;
    {
        torqa::thread_group group;
        group.add_thread(member);
        // A debug build reports the duplicate as a failed assertion. In both builds the list must
        // stay at one entry.
        group.add_thread(member);
#ifndef NDEBUG
        EXPECT_EQ(reported_from_thread_cpp(recorder), std::vector<std::string>{"it == m_threads.end()"});
#endif
        // One removal takes the only entry away, so the group destroys nothing.
        group.remove_thread(member);
    }
    EXPECT_TRUE(heap.deleted({member}).empty());
    EXPECT_EQ(heap.live(), 0u);
    // Removal handed the object back, so the test joins and deletes it.
    member->join();
    delete member;
}

TEST(thread_group_membership, removing_a_non_member_changes_nothing)
{
#ifndef NDEBUG
    torqa_test::assertion_recorder recorder;
#endif
    auto* member = new torqa::thread([] {});
    // Lives on the stack, so a group that wrongly took it over would delete an object that was
    // never allocated with new.
    torqa::thread outsider([] {});
    heap_log heap;
    {
        torqa::thread_group group;
        group.add_thread(member);
        group.remove_thread(&outsider);
#ifndef NDEBUG
        EXPECT_EQ(reported_from_thread_cpp(recorder), std::vector<std::string>{"it != m_threads.end()"});
#endif
        group.join_all();
    }
    // Checks both addresses and expects the member alone: the failed removal neither dropped the
    // real entry nor adopted the outsider.
    EXPECT_EQ(heap.deleted({member, &outsider}), std::vector<const void*>{member});
    EXPECT_EQ(heap.live(), 0u);
    outsider.join();
}

TEST(thread_group_membership, a_null_pointer_is_ignored)
{
#ifndef NDEBUG
    torqa_test::assertion_recorder recorder;
#endif
    heap_log heap;
    {
        torqa::thread_group group;
        group.add_thread(nullptr);
        // The second null matters in a debug build: if the first had made an entry, this one would
        // trip the duplicate assertion, and the test expects no report.
        group.add_thread(nullptr);
        // An entry holding null would be joined here.
        group.join_all();
    }
    EXPECT_EQ(heap.live(), 0u);
#ifndef NDEBUG
    EXPECT_TRUE(reported_from_thread_cpp(recorder).empty());
#endif
}

TEST(thread_group_ownership, a_removed_member_is_the_callers_and_the_rest_are_destroyed_front_to_back)
{
    auto* first = new torqa::thread([] {});
    auto* removed = new torqa::thread([] {});
    auto* last = new torqa::thread([] {});
    const std::vector<const void*> objects{first, removed, last};
    // Installed once the test's own allocations are made, so that every
    // block torqa.dll frees under it was either allocated by it or adopted.
    heap_log heap;
    {
        torqa::thread_group group;
        group.add_thread(first);
        group.add_thread(removed);
        group.add_thread(last);
        // Taken from the middle, so the list has to stay linked on both sides of the gap.
        group.remove_thread(removed);
        group.join_all();
        // join_all deletes nothing. The members go when the group does.
        EXPECT_TRUE(heap.deleted(objects).empty());
    }
    EXPECT_EQ(heap.deleted(objects), (std::vector<const void*>{first, last}));
    // It left the group before join_all, so it has not been joined yet.
    removed->join();
    delete removed;
}

TEST(thread_group_ownership, destroying_a_group_of_running_threads_does_not_wait_for_them)
{
    started_threads threads;
    os_object_ledger ledger;
    // The event and the counter are declared outside the group's block, because the threads use
    // them after the group is gone.
    event release;
    std::atomic<int> finished{0};
    {
        torqa::thread_group group;
        for (int i = 0; i < 3; ++i) {
            // The work waits for an event set after the group's block ends, so a destructor that
            // joined its members would hang here.
            group.create_thread([&] {
                release.wait();
                ++finished;
            });
        }
    }
    ASSERT_EQ(threads.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(threads.running(i));
        // Each handle is closed once while its thread still runs, which means the members were
        // detached and not joined.
        EXPECT_EQ(ledger.closes(threads.library_handle(i)), 1);
    }
    release.set();
    // The threads refer to this test's locals, so each must have ended before the test returns.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(threads.ended(i));
    }
    EXPECT_EQ(finished, 3);
}

TEST(thread_group_ownership, join_all_keeps_the_members_which_the_group_then_destroys)
{
    started_threads threads;
    os_object_ledger ledger;
    heap_log heap;
    std::vector<const void*> members;
    {
        torqa::thread_group group;
        for (int i = 0; i < 3; ++i) {
            members.push_back(group.create_thread([] {}));
        }
        group.join_all();
        for (std::size_t i = 0; i < 3; ++i) {
            // A timeout of 0 asks without waiting: join_all must already have seen the thread end.
            EXPECT_TRUE(threads.ended(i, 0));
            EXPECT_EQ(ledger.closes(threads.library_handle(i)), 1);
        }
        // Joined members return at once.
        group.join_all();
        EXPECT_TRUE(heap.deleted(members).empty());
    }
    EXPECT_EQ(heap.deleted(members), members);
    for (std::size_t i = 0; i < 3; ++i) {
        // The join closed the handle, so destroying the joined object must not close it a second
        // time.
        EXPECT_EQ(ledger.closes(threads.library_handle(i)), 1);
    }
}

TEST(thread_group_failure, a_thread_that_cannot_start_leaves_the_group_as_it_was)
{
    started_threads threads;
    heap_log heap;
    std::atomic<int> runs{0};
    {
        torqa::thread_group group;
        const void* const member = group.create_thread([&] { ++runs; });
        // The count of live blocks after one good member is the baseline that the failed start
        // must return to.
        const std::size_t live = heap.live();
        threads.refuse(true);
        EXPECT_THROW(group.create_thread([&] { ++runs; }), torqa::thread_resource_error);
        threads.refuse(false);
        // The failed object's storage is released, and no entry was made.
        EXPECT_EQ(heap.live(), live);
        group.join_all();
        // Still 1, so the refused callable did not run. The refused start is not counted as a
        // thread either.
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(threads.count(), 1u);
        EXPECT_TRUE(heap.deleted({member}).empty());
    }
    EXPECT_EQ(heap.live(), 0u);
}

TEST(thread_group_failure, a_list_entry_that_cannot_be_allocated_destroys_the_new_object_without_waiting)
{
    event release;
    // Waits until the test releases it, so any attempt to join this thread on the failure path
    // would hang.
    const torqa::function0<void> work([&] { release.wait(); });

    // How many allocations a successful create_thread makes: the list entry
    // is the last of them.
    long allocations = 0;
    {
        torqa::thread_group group;
        // Installed after the group is made, so it counts the allocations of create_thread alone.
        heap_log counting;
        group.create_thread([] {});
        allocations = counting.allocations();
        group.join_all();
    }
    // Two is the least that makes sense: the thread object and its list entry.
    ASSERT_GE(allocations, 2);

    started_threads threads;
    os_object_ledger ledger;
    heap_log heap;
    {
        torqa::thread_group group;
        const void* const member = group.create_thread([] {});
        const std::size_t live = heap.live();
        // The argument is the zero-based index of the allocation to fail. With 6 made so far and 4
        // needed per call, the call uses 6 to 9, and 6 + 4 - 1 = 9 hits the last, the list entry.
        heap.fail_allocation(heap.allocations() + allocations - 1);
        EXPECT_THROW(group.create_thread(work), std::bad_alloc);
        heap.fail_allocation(-1);
        // The thread had already started when the entry failed, so the new object's destruction
        // has a running thread to let go of.
        ASSERT_EQ(threads.count(), 2u);
        EXPECT_TRUE(threads.running(1));
        EXPECT_EQ(ledger.closes(threads.library_handle(1)), 1);
        // The running thread keeps its record, for an exception, until it ends.
        EXPECT_EQ(heap.live(), live + 1);
        group.join_all();
        // join_all returned while this thread still waits, so the list holds no entry for it.
        EXPECT_TRUE(threads.running(1));
        EXPECT_TRUE(heap.deleted({member}).empty());
    }
    EXPECT_EQ(heap.live(), 1u);
    // The record is released by the thread as it ends, so the count can reach 0 only after this.
    release.set();
    EXPECT_TRUE(threads.ended(1));
    EXPECT_EQ(heap.live(), 0u);
}

// Every member's work waits for `go`, so a member missing from the list
// would still be running when join_all returns.
TEST(thread_group_scale, many_members_are_all_joined_by_join_all_and_destroyed_with_the_group)
{
    const int count = 100;
    heap_log heap;
    event go;
    std::atomic<int> finished{0};
    std::vector<const void*> members;
    {
        torqa::thread_group group;
        for (int i = 0; i < count; ++i) {
            members.push_back(group.create_thread([&] {
                go.wait();
                ++finished;
            }));
        }
        go.set();
        group.join_all();
        EXPECT_EQ(finished, count);
    }
    // Compared in order: the group destroys its members in the order they were created.
    EXPECT_EQ(heap.deleted(members), members);
    EXPECT_EQ(heap.live(), 0u);
}

TEST(thread_group_scale, concurrent_create_thread_loses_no_member)
{
    const int creators = 4;
    const int per_creator = 25;
    heap_log heap;
    event go;
    event start_creating;
    std::atomic<int> finished{0};
    // Sized before any creator starts, so the address of each inner vector stays fixed. Every
    // creator writes to its own, which leaves the group as the one thing they contend for.
    std::vector<std::vector<const void*>> created(creators);
    {
        torqa::thread_group group;
        std::vector<std::unique_ptr<torqa::thread>> creator_threads;
        for (int c = 0; c < creators; ++c) {
            std::vector<const void*>* const mine = &created[c];
            creator_threads.push_back(std::make_unique<torqa::thread>([&, mine] {
                start_creating.wait();
                for (int i = 0; i < per_creator; ++i) {
                    mine->push_back(group.create_thread([&] {
                        go.wait();
                        ++finished;
                    }));
                }
            }));
        }
        // All creators wait at this gate, so their calls overlap instead of running one after
        // another.
        start_creating.set();
        // Once the creators are joined, the list holds all 4 * 25 = 100 members, and join_all can
        // be held to the full count.
        for (auto& creator : creator_threads) {
            creator->join();
        }
        go.set();
        group.join_all();
        EXPECT_EQ(finished, creators * per_creator);
    }
    std::vector<const void*> members;
    for (const auto& mine : created) {
        members.insert(members.end(), mine.begin(), mine.end());
    }
    // Only the number is compared, as the order in which the creators' calls interleave is not
    // fixed.
    EXPECT_EQ(heap.deleted(members).size(), members.size());
    EXPECT_EQ(heap.live(), 0u);
}

// Objects that describe their creating thread cost no OS thread, so many
// additions and removals can race on the list at once.
TEST(thread_group_scale, concurrent_additions_and_removals_keep_every_entry)
{
    const int workers = 4;
    const int per_worker = 1000;
    std::vector<std::vector<torqa::thread*>> adopted(workers);
    for (auto& mine : adopted) {
        for (int i = 0; i < per_worker; ++i) {
            // Allocated before the log is installed, so the deletions recorded later stand out as
            // adopted objects.
            mine.push_back(new torqa::thread);
        }
    }
    heap_log heap;
    {
        torqa::thread_group group;
        event go;
        std::vector<std::unique_ptr<torqa::thread>> worker_threads;
        for (int w = 0; w < workers; ++w) {
            std::vector<torqa::thread*>* const mine = &adopted[w];
            worker_threads.push_back(std::make_unique<torqa::thread>([&group, &go, mine] {
                go.wait();
                for (torqa::thread* t : *mine) {
                    group.add_thread(t);
                }
                // Every other one goes back to its creator.
                for (std::size_t i = 0; i < mine->size(); i += 2) {
                    // Each worker adds all 1000 of its objects, then takes back those at even
                    // indexes, so the group should end with 4 * 500 = 2000.
                    group.remove_thread((*mine)[i]);
                }
            }));
        }
        go.set();
        // The workers use the group by reference and must be finished before it is destroyed at
        // the end of this block.
        for (auto& worker : worker_threads) {
            worker->join();
        }
    }
    std::vector<const void*> kept;
    std::vector<const void*> returned;
    for (const auto& mine : adopted) {
        for (std::size_t i = 0; i < mine.size(); ++i) {
            (i % 2 == 0 ? returned : kept).push_back(mine[i]);
        }
    }
    const std::vector<const void*> destroyed = heap.deleted(kept);
    // The set drops repeats, so together with the plain count below it shows that each kept object
    // was deleted exactly once.
    EXPECT_EQ(std::set<const void*>(destroyed.begin(), destroyed.end()).size(), kept.size());
    EXPECT_EQ(destroyed.size(), kept.size());
    EXPECT_TRUE(heap.deleted(returned).empty());
    // The removed objects belong to the test again and are deleted here.
    for (const void* t : returned) {
        delete static_cast<const torqa::thread*>(t);
    }
}

// join_all keeps the list locked across its joins; the hook tells the test
// when the joining thread is inside the wait for the member, and so holds
// the list.
TEST(thread_group_concurrency, an_addition_during_join_all_waits_until_every_join_has_returned)
{
    started_threads threads;
    event release;
    event joining;
    event added;
    // Null until the member has started. It is atomic because the hook reads it on whichever
    // thread is waiting.
    std::atomic<HANDLE> member_handle{nullptr};
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE h, DWORD ms) -> DWORD {
        // Set just before the real wait begins. By then join_all already holds the list, which is
        // all that the test relies on.
        if (h == member_handle) {
            joining.set();
        }
        return waits.original()(h, ms);
    });
    torqa::thread_group group;
    group.create_thread([&] { release.wait(); });
    member_handle = threads.library_handle(0);

    torqa::thread joiner([&] { group.join_all(); });
    ASSERT_TRUE(joining.wait());
    torqa::thread adder([&] {
        group.add_thread(new torqa::thread);
        added.set();
    });
    // A timeout is the expected outcome: the addition is stuck behind join_all, whose member has
    // not been released.
    EXPECT_FALSE(added.wait(200));
    // Lets the member end, so join_all returns and gives up the list, and the waiting addition
    // goes through.
    release.set();
    EXPECT_TRUE(added.wait());
    // Both threads use the group and the events by reference, so they are joined before these go
    // out of scope.
    joiner.join();
    adder.join();
}

} // namespace

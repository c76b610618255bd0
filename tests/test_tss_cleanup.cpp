// A thread's slot cleanup run at its edges: stores made from inside a
// cleanup, the bound on its walks, and stores made by exit functions that
// run after it.
#include <torqa/exit_hooks.hpp>
#include <torqa/thread.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "tss_support.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Objects handed out from a fixed pool and "cleaned up" by marking them, so
// that a second cleanup of one object is counted instead of freeing memory
// twice, and one never cleaned up shows as a leak.
struct item {
    int cleanups;
};
const int pool_size = 64;
item pool[pool_size];
int handed_out = 0;

item* take_item()
{
    return handed_out < pool_size ? &pool[handed_out++] : nullptr;
}

// What every cleanup saw: the object it got, and what its slot held then.
struct cleanup_call {
    item* value;
    item* slot_held;
};
std::vector<cleanup_call> calls;

// The shapes of store that a cleanup makes into its own slot.
enum class shape {
    plain,             // cleans up only
    reset_to_null,     // slot.reset(), then cleans up
    reset_new_once,    // the first time, slot.reset(new item), then cleans up
    clean_then_always, // cleans up, then always slot.reset(new item)
};
shape current_shape = shape::plain;

void shaped_cleanup(item* value);
using shaped_slot = torqa::thread_slot<item, &shaped_cleanup>;
shaped_slot* slot_in_use = nullptr;

void shaped_cleanup(item* value)
{
    calls.push_back({value, slot_in_use->get()});
    switch (current_shape) {
    case shape::plain:
        ++value->cleanups;
        break;
    case shape::reset_to_null:
        slot_in_use->reset();
        ++value->cleanups;
        break;
    case shape::reset_new_once:
        if (calls.size() == 1) {
            slot_in_use->reset(take_item());
        }
        ++value->cleanups;
        break;
    case shape::clean_then_always:
        ++value->cleanups;
        slot_in_use->reset(take_item());
        break;
    }
}

class slot_cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (item& i : pool) {
            i.cleanups = 0;
        }
        handed_out = 0;
        calls.clear();
        current_shape = shape::plain;
        slot_in_use = &m_slot;
    }
    void TearDown() override { slot_in_use = nullptr; }

    shaped_slot m_slot;
};

// Runs `body` on a thread of the kind named, and reports whether the thread
// ended, thread-detach notifications included, within the bound.
enum class thread_kind { library, create_thread };

DWORD WINAPI run_function(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return 0;
}

bool run_on(thread_kind kind, std::function<void()> body)
{
    const DWORD patience_ms = 30000;
    if (kind == thread_kind::library) {
        // The library thread is joined from a helper thread, so that a thread
        // that never ends fails the test instead of hanging it.
        return torqa_test::run_on_new_thread(
            [body] {
                torqa::thread t(body);
                t.join();
            },
            patience_ms);
    }
    const HANDLE thread = CreateThread(nullptr, 0, &run_function, &body, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    const DWORD res = WaitForSingleObject(thread, patience_ms);
    CloseHandle(thread);
    return res == WAIT_OBJECT_0;
}

const char* name(thread_kind kind)
{
    return kind == thread_kind::library ? "torqa::thread" : "CreateThread";
}

// Each shape of store into the cleanup's own slot, on a library thread and
// on a plain one: every cleanup finds its slot empty, every object is
// cleaned up once, an object stored by a cleanup is cleaned up by the next
// walk, and the walks stop at four.
TEST_F(slot_cleanup, stores_into_the_slot_from_its_own_cleanup_clean_each_object_up_once)
{
    struct shape_case {
        const char* what;
        shape cleanup;
        std::size_t cleaned; // pool[0] on: one cleanup each, in order
        int handed_out;      // beyond those cleaned: left in the slot
    };
    const shape_case table[] = {
        {"reset() inside the cleanup", shape::reset_to_null, 1, 1},
        {"reset(new) once inside the cleanup", shape::reset_new_once, 2, 2},
        {"clean up, then always reset(new)", shape::clean_then_always, 4, 5},
    };
    for (const shape_case& c : table) {
        for (thread_kind kind : {thread_kind::library, thread_kind::create_thread}) {
            SCOPED_TRACE(std::string(c.what) + " on " + name(kind));
            SetUp();
            current_shape = c.cleanup;
            ASSERT_TRUE(run_on(kind, [this] { m_slot.reset(take_item()); }));
            ASSERT_EQ(calls.size(), c.cleaned);
            for (std::size_t i = 0; i < c.cleaned; ++i) {
                EXPECT_EQ(calls[i].value, &pool[i]) << i;
                EXPECT_EQ(calls[i].slot_held, nullptr) << i;
                EXPECT_EQ(pool[i].cleanups, 1) << i;
            }
            EXPECT_EQ(handed_out, c.handed_out);
            for (int i = int(c.cleaned); i < c.handed_out; ++i) {
                EXPECT_EQ(pool[i].cleanups, 0) << i;
            }
        }
    }
}

// Untyped slots whose cleanups log their calls and may store into another
// slot; the slot at `lower_index` has the lower platform index.
std::vector<std::pair<int, void*>> logged;
torqa::detail::tss* store_into = nullptr;
int values[8];

template <int Slot> void log_and_store(void* value)
{
    logged.push_back({Slot, value});
    if (torqa::detail::tss* const target = std::exchange(store_into, nullptr)) {
        EXPECT_EQ(target->get(), nullptr);
        EXPECT_TRUE(target->set(&values[7]));
    }
}

using tss_test::indexed_slot;
using tss_test::make_slot;

TEST_F(slot_cleanup, a_value_stored_by_a_cleanup_into_a_lower_or_higher_slot_is_cleaned_up_once)
{
    indexed_slot a = make_slot(&log_and_store<1>);
    indexed_slot b = make_slot(&log_and_store<2>);
    const bool a_lower = a.index < b.index;
    indexed_slot& lower = a_lower ? a : b;
    indexed_slot& higher = a_lower ? b : a;
    const int lower_tag = a_lower ? 1 : 2;
    const int higher_tag = a_lower ? 2 : 1;
    struct order {
        const char* what;
        indexed_slot* trigger;
        indexed_slot* target;
        std::vector<std::pair<int, void*>> expected;
    };
    const order table[] = {
        // Reached by the same walk.
        {"into a higher index", &lower, &higher, {{lower_tag, &values[0]}, {higher_tag, &values[7]}}},
        // Reached by a further walk.
        {"into a lower index", &higher, &lower, {{higher_tag, &values[0]}, {lower_tag, &values[7]}}},
    };
    for (const order& o : table) {
        SCOPED_TRACE(o.what);
        logged.clear();
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            EXPECT_TRUE(o.trigger->slot->set(&values[0]));
            store_into = o.target->slot.get();
        }));
        EXPECT_EQ(logged, o.expected);
        EXPECT_EQ(store_into, nullptr);
    }
}

// An exit function registered before the thread's first slot store runs
// after the thread's cleanup run, and stores into the slot again.
shape late_shape = shape::plain;
bool late_store_made = false;
item* late_slot_held = reinterpret_cast<item*>(1);
LONG late_phase = 0; // 1 while the late store is made
void store_late()
{
    late_slot_held = slot_in_use->get();
    current_shape = late_shape;
    InterlockedExchange(&late_phase, 1);
    slot_in_use->reset(take_item());
    InterlockedExchange(&late_phase, 0);
    late_store_made = true;
}

TEST_F(slot_cleanup, a_store_by_an_exit_function_after_the_cleanup_run_makes_a_new_registry_and_is_cleaned_up)
{
    const DWORD key = tss_test::discover_library_indices(&log_and_store<0>, &values[0]).key;
    logged.clear();
    ASSERT_NE(key, TLS_OUT_OF_INDEXES);
    struct late_case {
        const char* what;
        shape late;
        std::size_t calls;
    };
    const late_case table[] = {
        {"a plain cleanup", shape::plain, 2},
        // The late run is bounded as the first one is.
        {"a cleanup that always stores again", shape::clean_then_always, 5},
    };
    for (const late_case& c : table) {
        SCOPED_TRACE(c.what);
        SetUp();
        late_shape = c.late;
        late_store_made = false;
        late_slot_held = reinterpret_cast<item*>(1);
        // The registry's storage as the late store reads it: never the
        // registry that the cleanup run freed.
        std::vector<void*> late_reads;
        DWORD thread_id = 0;
        TORQA_HOOK(TlsGetValue)
        read("TlsGetValue", [&](DWORD index) {
            void* const value = read.original()(index);
            if (index == key && GetCurrentThreadId() == thread_id && InterlockedCompareExchange(&late_phase, 0, 0)) {
                late_reads.push_back(value);
            }
            return value;
        });
        torqa_test::allocation_ledger ledger;
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            thread_id = GetCurrentThreadId();
            EXPECT_EQ(on_thread_exit(&store_late), 0);
            m_slot.reset(take_item());
        }));
        EXPECT_TRUE(late_store_made);
        EXPECT_EQ(late_slot_held, nullptr);
        ASSERT_FALSE(late_reads.empty());
        EXPECT_EQ(late_reads.front(), nullptr);
        ASSERT_EQ(calls.size(), c.calls);
        for (std::size_t i = 0; i < c.calls; ++i) {
            EXPECT_EQ(calls[i].value, &pool[i]) << i;
            EXPECT_EQ(calls[i].slot_held, nullptr) << i;
            EXPECT_EQ(pool[i].cleanups, 1) << i;
        }
        EXPECT_EQ(pool[c.calls].cleanups, 0);
        // Both registries, the late one's record and the exit list's nodes
        // are gone, each freed once.
        EXPECT_EQ(ledger.live(), 0);
        EXPECT_EQ(ledger.unknown_frees(), 0);
    }
}

} // namespace

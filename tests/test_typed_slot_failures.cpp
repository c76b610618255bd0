// The typed slot taking its object back (reset to null, release) when the
// slot cannot be written: the object stays where it was, in the slot and in
// the cleanup's care, and nothing is cleaned up early.
#include <torqa/exceptions.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <functional>
#include <vector>

namespace {

std::vector<int> closed;

struct numbered {
    int number;
};

void close_numbered(numbered* n)
{
    closed.push_back(n->number);
    delete n;
}

using slot_type = torqa::thread_slot<numbered, &close_numbered>;

TEST(typed_slot_failures, taking_the_object_back_from_a_slot_that_cannot_be_written_throws_and_keeps_it)
{
    struct way_back {
        const char* name;
        std::function<void(slot_type&)> take;
    };
    const way_back table[] = {
        {"reset", [](slot_type& slot) { slot.reset(); }},
        {"release", [](slot_type& slot) { slot.release(); }},
    };
    for (const way_back& row : table) {
        SCOPED_TRACE(row.name);
        closed.clear();
        slot_type slot;
        LONG armed = 0;
        TORQA_HOOK(TlsSetValue)
        store("TlsSetValue", [&](DWORD index, void* value) -> BOOL {
            if (InterlockedCompareExchange(&armed, 0, 0) != 0 && value == nullptr) {
                return FALSE;
            }
            return store.original()(index, value);
        });
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            slot.reset(new numbered{1});
            InterlockedExchange(&armed, 1);
            EXPECT_THROW(row.take(slot), torqa::thread_resource_error);
            InterlockedExchange(&armed, 0);
            EXPECT_EQ(closed, std::vector<int>{});
            ASSERT_NE(slot.get(), nullptr);
            EXPECT_EQ(slot->number, 1);
        }));
        // Still the cleanup's, which ran once when the thread ended.
        EXPECT_EQ(closed, std::vector<int>{1});
    }
}

} // namespace

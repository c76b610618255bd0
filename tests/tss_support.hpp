// What the slot tests share: a slot with the platform index it got, and the
// library's own storage indices, seen through torqa.dll's imports.
#ifndef TORQA_TESTS_TSS_SUPPORT_HPP
#define TORQA_TESTS_TSS_SUPPORT_HPP

#include <torqa/exceptions.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

namespace tss_test {

struct indexed_slot {
    std::unique_ptr<torqa::detail::tss> slot;
    DWORD index;
};

inline indexed_slot make_slot(void (*cleanup)(void*))
{
    DWORD index = TLS_OUT_OF_INDEXES;
    TORQA_HOOK(TlsAlloc) alloc("TlsAlloc", [&] { return index = alloc.original()(); });
    auto slot = std::make_unique<torqa::detail::tss>(cleanup);
    return {std::move(slot), index};
}

// Seen in the stores of a thread's first set of a value with a cleanup: the
// registry's index, the exit list's, then the slot's.
struct library_indices {
    DWORD key;
    DWORD exit_list_slot;
};

// Stores `value` on a new thread into a probe slot with `cleanup`, which then
// runs once with it.
inline library_indices discover_library_indices(void (*cleanup)(void*), void* value)
{
    torqa::detail::tss probe(cleanup);
    std::vector<DWORD> stored;
    {
        TORQA_HOOK(TlsSetValue)
        store("TlsSetValue", [&](DWORD index, void* v) {
            if (v != nullptr) {
                stored.push_back(index);
            }
            return store.original()(index, v);
        });
        EXPECT_TRUE(torqa_test::run_on_new_thread([&] { EXPECT_TRUE(probe.set(value)); }));
    }
    EXPECT_EQ(stored.size(), 3u);
    stored.resize(3, TLS_OUT_OF_INDEXES);
    return {stored[0], stored[1]};
}

// On a new thread, `slot` takes object 1 (from make(1)), then cannot store
// object 2 because the store is refused: object 2 goes to the slot's cleanup
// at once and object 1 stays until the thread ends. `cleaned` is the numbers
// of the objects the cleanup got, in order.
template <class Slot, class Make>
void expect_unstorable_object_cleaned_up(Slot& slot, Make make, const std::vector<int>& cleaned)
{
    LONG armed = 0;
    TORQA_HOOK(TlsSetValue)
    store("TlsSetValue", [&](DWORD index, void* value) -> BOOL {
        if (InterlockedCompareExchange(&armed, 0, 0) != 0 && value != nullptr) {
            return FALSE;
        }
        return store.original()(index, value);
    });
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        slot.reset(make(1));
        InterlockedExchange(&armed, 1);
        EXPECT_THROW(slot.reset(make(2)), torqa::thread_resource_error);
        InterlockedExchange(&armed, 0);
        EXPECT_EQ(cleaned, std::vector<int>{2});
        EXPECT_EQ(slot->number, 1);
    }));
    EXPECT_EQ(cleaned, (std::vector<int>{2, 1}));
}

} // namespace tss_test

#endif

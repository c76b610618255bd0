// Thread slots with any callable as the cleanup, given as a type or to the
// constructor, and objects made on first use.
#include <torqa/exceptions.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"
#include "tss_support.hpp"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using torqa_test::run_on_new_thread;

// Counts its live instances, so a test can tell whether each object was deleted. Copying is
// deleted, which leaves the constructor as the one place that adds to the count.
struct item {
    explicit item(int n = 0)
        : number(n)
    {
        ++alive;
    }
    ~item() { --alive; }
    item(const item&) = delete;
    item& operator=(const item&) = delete;
    int number;
    static inline std::atomic<int> alive{0};
};

// A cleanup type without state, given as the template type.
struct recycle {
    static inline std::vector<int> recycled;
    void operator()(item* i) const
    {
        // The number has to be read before the delete ends the object.
        recycled.push_back(i->number);
        delete i;
    }
};

class slot_cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both statics outlast a single test, so a leftover from one would otherwise show up in
        // the next.
        item::alive = 0;
        recycle::recycled.clear();
    }
    // Runs after the test body's locals, slots included, are gone. A count above zero means some
    // object was never deleted.
    void TearDown() override { EXPECT_EQ(item::alive, 0); }
};

TEST_F(slot_cleanup, a_cleanup_type_handles_each_threads_object_at_its_end_and_on_replacement)
{
    torqa::basic_thread_slot<item, recycle> slot;
    ASSERT_TRUE(run_on_new_thread([&] {
        slot.reset(new item(1));
        slot.reset(new item(2));
        EXPECT_EQ(slot->number, 2);
    }));
    // 1 was logged by the second reset, 2 by the end of the thread.
    EXPECT_EQ(recycle::recycled, (std::vector<int>{1, 2}));
    torqa::basic_thread_slot<item> deleting;
    ASSERT_TRUE(run_on_new_thread([&] { deleting.reset(new item(3)); }));
    // This slot does not use recycle, so the log stays at two entries; TearDown's count shows
    // whether item 3 was deleted.
    EXPECT_EQ(recycle::recycled.size(), 2u);
}

TEST_F(slot_cleanup, a_cleanup_given_to_the_constructor_keeps_its_state_past_the_slot)
{
    std::vector<int> returned;
    DWORD ran_on = 0;
    // Captures by reference, so both locals must outlive the holder thread and not merely the
    // slot.
    const auto give_back = [&returned, &ran_on](item* i) {
        returned.push_back(i->number);
        ran_on = GetCurrentThreadId();
        delete i;
    };
    auto slot = std::make_unique<torqa::basic_thread_slot<item, decltype(give_back)>>(give_back);
    DWORD worker = 0;
    mutex_test::event stored;
    mutex_test::event slot_gone;
    mutex_test::test_thread holder([&] {
        worker = GetCurrentThreadId();
        slot->reset(new item(1));
        slot->reset(new item(2));
        EXPECT_EQ(returned, std::vector<int>{1});
        EXPECT_EQ(slot->get()->number, 2);
        // Release hands the object over without running the cleanup, so the thread deletes it
        // itself and 2 never reaches the list.
        item* taken = slot->release();
        EXPECT_EQ(slot->get(), nullptr);
        delete taken;
        slot->reset(new item(3));
        stored.set();
        // Keeps the thread alive, with item 3 stored, until the slot has been destroyed.
        EXPECT_TRUE(slot_gone.wait());
    });
    ASSERT_TRUE(stored.wait());
    // The slot goes while the thread still holds an object: the cleanup,
    // kept with the object, still runs when the thread ends.
    slot.reset();
    slot_gone.set();
    EXPECT_TRUE(holder.join());
    EXPECT_EQ(returned, (std::vector<int>{1, 3}));
    // The last cleanup to write ran_on was item 3's, so this shows it ran on the thread that
    // stored the object, not on the one that destroyed the slot.
    EXPECT_EQ(ran_on, worker);
}

TEST_F(slot_cleanup, an_object_that_cannot_be_stored_goes_to_the_cleanup_given_to_the_constructor)
{
    std::vector<int> returned;
    std::function<void(item*)> give_back = [&returned](item* i) {
        returned.push_back(i->number);
        delete i;
    };
    torqa::basic_thread_slot<item, std::function<void(item*)>> slot(give_back);
    tss_test::expect_unstorable_object_cleaned_up(
        slot, [](int n) { return new item(n); }, returned);
}

TEST_F(slot_cleanup, get_or_create_makes_each_threads_object_once_from_the_factory)
{
    torqa::thread_slot<item> plain;
    torqa::basic_thread_slot<item, recycle> recycled;
    std::atomic<int> made{0};
    for (int t = 0; t < 2; ++t) {
        ASSERT_TRUE(run_on_new_thread([&, t] {
            item& first = plain.get_or_create([&] {
                ++made;
                return new item(10 + t);
            });
            // If this factory ran, made would end above 2 and the addresses would differ.
            item& again = plain.get_or_create([&] {
                ++made;
                return new item(-1);
            });
            EXPECT_EQ(&first, &again);
            EXPECT_EQ(first.number, 10 + t);
            EXPECT_EQ(plain.get_or_create().number, 10 + t);
            // A factory may also return a unique_ptr; the slot's own cleanup still handles the
            // object, as the recycled list shows below.
            EXPECT_EQ(recycled.get_or_create([t] { return std::make_unique<item>(20 + t); }).number, 20 + t);
            EXPECT_EQ(recycled.get_or_create().number, 20 + t);
        }));
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(recycle::recycled, (std::vector<int>{20, 21}));
    // A fresh thread has no object yet, so the form without a factory makes a default item,
    // numbered 0.
    ASSERT_TRUE(run_on_new_thread([&] { EXPECT_EQ(plain.get_or_create().number, 0); }));
}

TEST_F(slot_cleanup, get_or_create_leaves_the_thread_without_an_object_when_the_factory_fails)
{
    torqa::thread_slot<item> slot;
    ASSERT_TRUE(run_on_new_thread([&] {
        // The return type is spelled out because a lambda that only throws would deduce void.
        EXPECT_THROW(slot.get_or_create([]() -> item* { throw std::runtime_error("no item"); }), std::runtime_error);
        EXPECT_THROW(slot.get_or_create([]() -> item* { return nullptr; }), std::invalid_argument);
        EXPECT_EQ(slot.get(), nullptr);
    }));
}

} // namespace

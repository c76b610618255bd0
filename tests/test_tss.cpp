// Thread-specific storage: per-thread values, their cleanup when the thread
// ends, and the typed slot built on it.
#include <torqa/exceptions.hpp>
#include <torqa/exit_hooks.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "tss_support.hpp"

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using torqa::detail::tss;
using torqa_test::run_on_new_thread;

// Cleanups called, in order, by the single test thread; read after it ended.
struct cleanup_call {
    int slot;
    void* value;
    bool operator==(const cleanup_call& other) const { return slot == other.slot && value == other.value; }
};
std::vector<cleanup_call> cleaned;

// A cleanup receives nothing but the value, so the slot's tag is fixed at compile time:
// log_cleanup<2> called with x appends {2, x}.
template <int Slot> void log_cleanup(void* value)
{
    cleaned.push_back({Slot, value});
}

// The contents are not read. The addresses serve as distinct non-null values to store.
int values[8];
void* const v = &values[0];
void* const w = &values[1];
void* const x = &values[2];

using tss_test::indexed_slot;
using tss_test::library_indices;
using tss_test::make_slot;

// Discovery is given a logging cleanup of its own, tag 0. The log is emptied afterwards so that
// nothing it left there reaches the caller's comparison.
library_indices discover_library_indices()
{
    const library_indices indices = tss_test::discover_library_indices(&log_cleanup<0>, v);
    cleaned.clear();
    return indices;
}

// Counts the calls of on_thread_exit made by one thread: each reads the
// thread's exit list once.
class registration_counter {
public:
    explicit registration_counter(DWORD exit_list_slot)
        : m_exit_list_slot(exit_list_slot)
        , m_read("TlsGetValue", [this](DWORD index) {
            // The hook sees reads made by other threads and of other slots too, so both index and
            // thread must match. Exchanging 0 for 0 is an atomic read that changes nothing.
            if (index == m_exit_list_slot &&
                LONG(GetCurrentThreadId()) == InterlockedCompareExchange(&m_thread, 0, 0)) {
                InterlockedIncrement(&m_registrations);
            }
            // The real value is passed on, so counting does not alter what the library sees.
            return m_read.original()(index);
        })
    {
    }
    // Counts from now on, on the calling thread.
    void start()
    {
        // One counter can serve several threads in turn: each call clears the count and moves the
        // counting to its caller.
        InterlockedExchange(&m_registrations, 0);
        InterlockedExchange(&m_thread, LONG(GetCurrentThreadId()));
    }
    // The interlocked call wants a non-const pointer, though comparing with 0 and storing 0 leaves
    // the count as it was.
    long registrations() const { return InterlockedCompareExchange(const_cast<LONG*>(&m_registrations), 0, 0); }

private:
    DWORD m_exit_list_slot;
    // Zero until start() is called. No running thread has that id, so nothing is counted before
    // then.
    LONG m_thread = 0;
    LONG m_registrations = 0;
    // Declared last so that the hook goes in after the fields its lambda reads are initialized,
    // and is destroyed before them.
    TORQA_HOOK(TlsGetValue) m_read;
};

// The cleanup log is global, so it is emptied before each test to keep one test's entries out of
// the next.
class tss_slot : public ::testing::Test {
protected:
    void SetUp() override { cleaned.clear(); }
};

TEST_F(tss_slot, each_thread_sees_only_its_own_value_and_starts_with_null)
{
    tss with_cleanup(&log_cleanup<1>);
    tss without_cleanup;
    ASSERT_TRUE(run_on_new_thread([&] {
        EXPECT_EQ(with_cleanup.get(), nullptr);
        EXPECT_EQ(without_cleanup.get(), nullptr);
        EXPECT_TRUE(with_cleanup.set(v));
        EXPECT_TRUE(without_cleanup.set(w));
        // The inner thread runs while the outer one still holds both values, so its nulls show
        // separation between threads and not an ended owner.
        EXPECT_TRUE(run_on_new_thread([&] {
            EXPECT_EQ(with_cleanup.get(), nullptr);
            EXPECT_EQ(without_cleanup.get(), nullptr);
        }));
        EXPECT_EQ(with_cleanup.get(), v);
        EXPECT_EQ(without_cleanup.get(), w);
    }));
    // One entry only: w went into the slot without a cleanup, and the inner thread stored nothing.
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{1, v}}));
}

TEST_F(tss_slot, a_slot_without_cleanup_never_creates_a_registry)
{
    const library_indices indices = discover_library_indices();
    tss plain;
    registration_counter counter(indices.exit_list_slot);
    torqa_test::allocation_ledger ledger;
    // Starts at -1, a count that cannot occur, so a body that never ran is not mistaken for zero
    // registrations.
    long registrations = -1;
    ASSERT_TRUE(run_on_new_thread([&] {
        counter.start();
        EXPECT_TRUE(plain.set(v));
        EXPECT_TRUE(plain.set(w));
        EXPECT_TRUE(plain.set(nullptr));
        EXPECT_TRUE(plain.set(x));
        EXPECT_EQ(plain.get(), x);
        // Taken inside the thread, so that slot reads made while the thread ends are left out.
        registrations = counter.registrations();
    }));
    EXPECT_EQ(registrations, 0);
    EXPECT_EQ(ledger.allocations(), 0);
}

// Five stores over two slots, one of them null, must lead to a single registration. The second
// round shows that the count is per thread and not per process.
TEST_F(tss_slot, a_thread_registers_one_exit_function_however_many_values_it_stores)
{
    const library_indices indices = discover_library_indices();
    tss first(&log_cleanup<1>);
    tss second(&log_cleanup<2>);
    registration_counter counter(indices.exit_list_slot);
    for (int thread = 0; thread < 2; ++thread) {
        long registrations = -1;
        ASSERT_TRUE(run_on_new_thread([&] {
            counter.start();
            EXPECT_TRUE(first.set(v));
            EXPECT_TRUE(first.set(w));
            EXPECT_TRUE(second.set(x));
            EXPECT_TRUE(first.set(nullptr));
            EXPECT_TRUE(first.set(v));
            registrations = counter.registrations();
        }));
        EXPECT_EQ(registrations, 1);
    }
}

TEST_F(tss_slot, cleanups_run_in_ascending_index_order_with_the_last_value)
{
    indexed_slot a = make_slot(&log_cleanup<1>);
    indexed_slot b = make_slot(&log_cleanup<2>);
    ASSERT_TRUE(run_on_new_thread([&] {
        // b is stored before a, so that the order of storing differs from the order of indices
        // when a has the lower index.
        EXPECT_TRUE(b.slot->set(x));
        EXPECT_TRUE(a.slot->set(v));
        EXPECT_TRUE(a.slot->set(w));
    }));
    const cleanup_call of_a{1, w};
    const cleanup_call of_b{2, x};
    // The platform hands out the indices, so the expected order is worked out from them: with a at
    // 5 and b at 6 it is {1, w}, {2, x}, and with the indices swapped it is the reverse. The
    // replaced v appears in neither.
    const std::vector<cleanup_call> expected =
        a.index < b.index ? std::vector<cleanup_call>{of_a, of_b} : std::vector<cleanup_call>{of_b, of_a};
    EXPECT_EQ(cleaned, expected);
}

TEST_F(tss_slot, a_value_outlives_the_slot_object_until_its_thread_ends)
{
    ASSERT_TRUE(run_on_new_thread([] {
        auto slot = std::make_unique<tss>(&log_cleanup<1>);
        EXPECT_TRUE(slot->set(v));
        // Destroying the slot must not run the cleanup. The function passed to it therefore has to
        // stay callable until the storing thread ends, not just as long as the slot.
        slot.reset();
        EXPECT_TRUE(cleaned.empty());
    }));
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{1, v}}));
}

TEST_F(tss_slot, storing_null_takes_the_value_back_from_the_cleanup)
{
    const library_indices indices = discover_library_indices();
    tss slot(&log_cleanup<1>);
    tss other(&log_cleanup<2>);
    registration_counter counter(indices.exit_list_slot);
    torqa_test::allocation_ledger ledger;
    ASSERT_TRUE(run_on_new_thread([&] {
        // No registry is made for it.
        counter.start();
        // A null store with nothing recorded has nothing to take back, so it must succeed without
        // allocating or registering.
        EXPECT_TRUE(slot.set(nullptr));
        EXPECT_EQ(counter.registrations(), 0);
        EXPECT_EQ(ledger.allocations(), 0);
        EXPECT_TRUE(slot.set(v));
        EXPECT_TRUE(other.set(x));
        // Takes v back while the other slot's record stays, so the thread's end logs {2, x} and
        // nothing for tag 1.
        EXPECT_TRUE(slot.set(nullptr));
        EXPECT_EQ(slot.get(), nullptr);
    }));
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{2, x}}));
    ASSERT_TRUE(run_on_new_thread([&] {
        EXPECT_TRUE(slot.set(v));
        EXPECT_TRUE(slot.set(nullptr));
        // A value stored after a null must be cleaned up again, so taking one back does not switch
        // the slot off for the thread.
        EXPECT_TRUE(slot.set(w));
    }));
    // The log is not cleared between the two threads, so the first one's entry is still in front.
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{2, x}, {1, w}}));
    // Checked after both threads have ended, when their registries and records must have been
    // freed.
    EXPECT_EQ(ledger.live(), 0);
}

TEST_F(tss_slot, storing_null_leaves_the_record_of_an_earlier_slot_with_the_same_index)
{
    bool reused = false;
    ASSERT_TRUE(run_on_new_thread([&] {
        indexed_slot earlier = make_slot(&log_cleanup<1>);
        EXPECT_TRUE(earlier.slot->set(v));
        // Frees the index while v is still waiting for its cleanup, so that the next slot may be
        // given the same one.
        earlier.slot.reset();
        indexed_slot later = make_slot(&log_cleanup<2>);
        reused = later.index == earlier.index;
        EXPECT_EQ(later.slot->get(), nullptr);
        // Matching by index alone would drop v's record here. It belongs to the earlier slot, and
        // its cleanup is still owed.
        EXPECT_TRUE(later.slot->set(nullptr));
    }));
    // With a different index the two slots could not be confused, and the check below would prove
    // nothing.
    if (!reused) {
        GTEST_SKIP() << "the platform did not hand out the freed index again";
    }
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{1, v}}));
}

// Stores made by a cleanup, and by exit functions after the cleanup run:
// tests/test_tss_cleanup.cpp.

TEST_F(tss_slot, no_index_left_throws_thread_resource_error)
{
    // Makes each index allocation fail, so the constructor has to throw with a cleanup and without
    // one alike.
    TORQA_HOOK(TlsAlloc) alloc("TlsAlloc", [] { return TLS_OUT_OF_INDEXES; });
    EXPECT_THROW(tss(nullptr), torqa::thread_resource_error);
    EXPECT_THROW(tss(&log_cleanup<1>), torqa::thread_resource_error);
}

// One failing set on a thread, made three times, after an optional earlier
// value; the slot's tag is 1, the other slot's 2.
enum class fault { registry_allocation, record_allocation, registry_store, exit_registration, slot_store };

// One row of the table: what the thread holds beforehand, which step fails, and what three failed
// attempts must leave behind.
struct set_failure {
    const char* what;
    fault cause;
    // Null means that nothing is stored first, and is then also what get() must give after each
    // failure.
    void* earlier;
    bool other_slot_first; // the thread has a registry already
    // The value of the failing set; null tries the taking back of a value.
    void* value;
    long registrations;                // calls of on_thread_exit over the three attempts
    // One attempt's expressions. The test repeats them three times before comparing.
    std::vector<std::string> reported; // per attempt, debug builds only
};

TEST_F(tss_slot, a_failed_set_returns_false_keeps_the_earlier_value_and_leaks_nothing)
{
    const set_failure table[] = {
        {"registry allocation", fault::registry_allocation, nullptr, false, w, 0, {"handlers"}},
        {"record allocation", fault::record_allocation, nullptr, true, w, 0, {}},
        // A registry that cannot be kept is released before it is registered.
        {"registry store", fault::registry_store, nullptr, false, w, 0, {"res", "handlers"}},
        // Each attempt fails to register and releases its registry.
        {"exit registration", fault::exit_registration, nullptr, false, w, 3, {"res == 0", "handlers"}},
        // The registry made by the first attempt stays, registered once.
        {"slot store, nothing before", fault::slot_store, nullptr, false, w, 1, {}},
        {"slot store, replacing a value", fault::slot_store, v, false, w, 0, {}},
        {"slot store, taking the value back", fault::slot_store, v, false, nullptr, 0, {}},
    };
    const library_indices indices = discover_library_indices();
    for (const set_failure& c : table) {
        SCOPED_TRACE(c.what);
        cleaned.clear();
        // New slots for each row, so that no row depends on a value stored in an earlier one.
        indexed_slot slot = make_slot(&log_cleanup<1>);
        tss other(&log_cleanup<2>);
        // No slot has this index, so in the allocation rows the store hook lets everything
        // through.
        DWORD failing_index = TLS_OUT_OF_INDEXES;
        switch (c.cause) {
        case fault::registry_store:
            failing_index = indices.key;
            break;
        case fault::exit_registration:
            failing_index = indices.exit_list_slot;
            break;
        case fault::slot_store:
            failing_index = slot.index;
            break;
        default:
            break;
        }
        const bool allocation = c.cause == fault::registry_allocation || c.cause == fault::record_allocation;
        // Off while the thread sets up its earlier values, then on for the three attempts alone.
        // The hooks below read it at each call.
        LONG armed = 0;
        torqa_test::allocation_ledger ledger;
#ifndef NDEBUG
        torqa_test::assertion_recorder recorder;
#endif
        TORQA_HOOK(TlsSetValue)
        store("TlsSetValue", [&](DWORD index, void* value) -> BOOL {
            // A store fails only if it is null or non-null like the value being set. In the
            // registry row w is non-null, so keeping the registry pointer fails while clearing
            // that slot would pass. In the last row, storing v works and storing null fails.
            if (InterlockedCompareExchange(&armed, 0, 0) != 0 && index == failing_index &&
                (value != nullptr) == (c.value != nullptr)) {
                return FALSE;
            }
            return store.original()(index, value);
        });
        // In the allocation rows each allocation the hook sees fails while armed. In the other
        // rows the predicate is false throughout.
        torqa_test::allocation_failure failure(
            [&](long, std::size_t) { return allocation && InterlockedCompareExchange(&armed, 0, 0) != 0; });
        registration_counter counter(indices.exit_list_slot);
        ASSERT_TRUE(run_on_new_thread([&] {
            if (c.other_slot_first) {
                // Gives the thread its registry in advance, so that the allocation that fails next
                // is the one for the record.
                EXPECT_TRUE(other.set(x));
            }
            if (c.earlier != nullptr) {
                EXPECT_TRUE(slot.slot->set(c.earlier));
            }
            // Started after the setup, so the registration made for an earlier value is not
            // counted. That is why replacing v expects 0, while the row with nothing before
            // expects 1: its first attempt registers and the next two find the registry there.
            counter.start();
            InterlockedExchange(&armed, 1);
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_FALSE(slot.slot->set(c.value));
                // A failed set must not leave the slot half changed: get() still gives the earlier
                // value, or null if there was none.
                EXPECT_EQ(slot.slot->get(), c.earlier);
            }
            // Switched off before the thread ends, so that its cleanup run meets no injected
            // failure.
            InterlockedExchange(&armed, 0);
            EXPECT_EQ(counter.registrations(), c.registrations);
        }));
        // The row with a registry in advance also logs {2, x} for the other slot, so tag 1 is
        // picked out before comparing.
        std::vector<cleanup_call> of_slot;
        std::copy_if(cleaned.begin(), cleaned.end(), std::back_inserter(of_slot),
                     [](const cleanup_call& call) { return call.slot == 1; });
        // The value whose set failed must not be cleaned up, since the slot never took it over.
        // The earlier one must be, exactly once.
        const std::vector<cleanup_call> expected =
            c.earlier != nullptr ? std::vector<cleanup_call>{{1, c.earlier}} : std::vector<cleanup_call>{};
        EXPECT_EQ(of_slot, expected);
        EXPECT_EQ(ledger.live(), 0);
        EXPECT_EQ(ledger.unknown_frees(), 0);
#ifndef NDEBUG
        std::vector<std::string> reported;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The registry store row, for instance, expects "res", "handlers" three times over,
            // six entries in all.
            reported.insert(reported.end(), c.reported.begin(), c.reported.end());
        }
        EXPECT_EQ(recorder.expressions(), reported);
        for (const torqa_test::assertion& a : recorder.recorded()) {
            EXPECT_EQ(a.file, "src/tss.cpp");
        }
#endif
    }
}

TEST_F(tss_slot, a_set_that_works_again_after_a_failure_is_cleaned_up)
{
    const library_indices indices = discover_library_indices();
    tss slot(&log_cleanup<1>);
    // Armed from the start, so the first set fails when it registers the exit function.
    LONG armed = 1;
#ifndef NDEBUG
    torqa_test::assertion_recorder recorder;
#endif
    TORQA_HOOK(TlsSetValue)
    store("TlsSetValue", [&](DWORD index, void* value) -> BOOL {
        if (InterlockedCompareExchange(&armed, 0, 0) != 0 && index == indices.exit_list_slot) {
            return FALSE;
        }
        return store.original()(index, value);
    });
    ASSERT_TRUE(run_on_new_thread([&] {
        EXPECT_FALSE(slot.set(v));
        InterlockedExchange(&armed, 0);
        // The failed attempt must leave the thread able to register afresh. Only w is logged,
        // because the set of v returned false and left v with the caller.
        EXPECT_TRUE(slot.set(w));
    }));
    EXPECT_EQ(cleaned, (std::vector<cleanup_call>{{1, w}}));
}

// Values that know the thread that stored them; cleaned up on that thread.
struct owned_value {
    DWORD owner;
    int slot;
};

// Many threads end at about the same time and report here together, so adding is done under a
// lock. The getters take none and are meant for after those threads have ended.
class cleanup_ledger {
public:
    cleanup_ledger() { InitializeCriticalSection(&m_lock); }
    ~cleanup_ledger() { DeleteCriticalSection(&m_lock); }
    void add(owned_value* value)
    {
        EnterCriticalSection(&m_lock);
        ++m_calls[value];
        // Compares the storing thread's id with the thread now running the cleanup. The result is
        // only counted here and is checked by the test's own thread.
        if (value->owner != GetCurrentThreadId()) {
            ++m_foreign;
        }
        LeaveCriticalSection(&m_lock);
    }
    std::map<owned_value*, int> calls() const { return m_calls; }
    int foreign() const { return m_foreign; }

private:
    CRITICAL_SECTION m_lock;
    std::map<owned_value*, int> m_calls;
    int m_foreign = 0;
};
// A cleanup has no other way to reach the ledger. It must point to a live one for as long as a
// thread with a stored value may still end.
cleanup_ledger* cleanups = nullptr;

void record_owned(void* value)
{
    cleanups->add(static_cast<owned_value*>(value));
}

// Both vectors must have three elements before run() and must not be resized until the checks are
// done, because the addresses of their elements are what is stored and looked up.
struct storing_thread {
    tss* slots[3];
    std::vector<owned_value> kept;     // stored last, to be cleaned up
    std::vector<owned_value> replaced; // stored first, replaced: never cleaned up
    bool stored = false;

    void run()
    {
        stored = true;
        for (int i = 0; i < 3; ++i) {
            replaced[i] = {GetCurrentThreadId(), i};
            kept[i] = {GetCurrentThreadId(), i};
            // The set stands left of the &&, so it is still made after an earlier one has failed.
            stored = slots[i]->set(&replaced[i]) && stored;
            stored = slots[i]->set(&kept[i]) && stored;
        }
    }
};

TEST_F(tss_slot, values_of_many_threads_are_each_cleaned_up_once_on_their_own_thread)
{
    cleanup_ledger ledger;
    cleanups = &ledger;
    tss a(&record_owned), b(&record_owned), c(&record_owned);
    // 16 threads with 3 slots each give 48 values to be cleaned up, and 48 that are replaced.
    std::vector<storing_thread> threads(
        16, storing_thread{{&a, &b, &c}, std::vector<owned_value>(3), std::vector<owned_value>(3)});
    std::vector<std::function<void()>> bodies;
    for (storing_thread& t : threads) {
        bodies.push_back([&t] { t.run(); });
    }
    EXPECT_TRUE(torqa_test::run_together(std::move(bodies)));
    // Cleared once the threads have run, before the local ledger goes out of scope.
    cleanups = nullptr;
    const std::map<owned_value*, int> calls = ledger.calls();
    EXPECT_EQ(calls.size(), threads.size() * 3);
    for (storing_thread& t : threads) {
        EXPECT_TRUE(t.stored);
        for (int i = 0; i < 3; ++i) {
            // Replacing a value through tss does not clean it up; the typed slot does that on its
            // own.
            EXPECT_EQ(calls.count(&t.replaced[i]), 0u);
            const auto found = calls.find(&t.kept[i]);
            ASSERT_NE(found, calls.end());
            EXPECT_EQ(found->second, 1);
        }
    }
    EXPECT_EQ(ledger.foreign(), 0);
}

#ifndef NDEBUG
TEST_F(tss_slot, a_slot_index_that_cannot_be_released_is_reported)
{
    torqa_test::assertion_recorder recorder;
    TORQA_HOOK(TlsFree)
    release("TlsFree", [&](DWORD index) {
        // The index really is released and only the result is falsified, so the test leaks no
        // index.
        release.original()(index);
        return FALSE;
    });
    {
        // The inner scope runs the destructor, and with it the release, before the recorder is
        // read.
        tss slot(&log_cleanup<1>);
    }
    const auto recorded = recorder.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].expression, "res");
    EXPECT_EQ(recorded[0].file, "src/tss.cpp");
}
#endif

// The typed slot.
LONG destroyed = 0;
struct counted {
    explicit counted(int n)
        : number(n)
    {
    }
    ~counted() { InterlockedIncrement(&destroyed); }
    int number;
};

// Numbers in the order of closing, so a test can check the sequence as well as the count.
std::vector<int> closed;
// Takes over the object: the number is read first, because the delete ends its lifetime.
void close_counted(counted* c)
{
    closed.push_back(c->number);
    delete c;
}

class typed_slot : public ::testing::Test {
protected:
    void SetUp() override
    {
        destroyed = 0;
        closed.clear();
    }
};

TEST_F(typed_slot, deletes_each_threads_object_when_it_ends_or_is_replaced)
{
    torqa::thread_slot<counted> slot;
    counted* taken = nullptr;
    ASSERT_TRUE(run_on_new_thread([&] {
        EXPECT_EQ(slot.get(), nullptr);
        slot.reset(new counted(1));
        EXPECT_EQ(slot->number, 1);
        slot.reset(new counted(2));
        // Replacing 1 by 2 deletes 1 at once, without waiting for the thread to end.
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ((*slot).number, 2);
        // Storing the pointer already held must not delete it, or the slot would be left with a
        // dangling object.
        slot.reset(slot.get());
        EXPECT_EQ(destroyed, 1);
        EXPECT_TRUE(run_on_new_thread([&] { slot.reset(new counted(3)); }));
        // The inner thread's end deleted 3 and left this thread's object 2 alone. When this thread
        // ends in turn, the count reaches 3.
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(slot->number, 2);
    }));
    EXPECT_EQ(destroyed, 3);
    ASSERT_TRUE(run_on_new_thread([&] {
        slot.reset(new counted(4));
        // release() hands the object to the caller and empties the slot, so neither a later reset
        // nor the thread's end deletes number 4.
        taken = slot.release();
        EXPECT_EQ(slot.get(), nullptr);
        EXPECT_EQ(slot.release(), nullptr);
        slot.reset(new counted(5));
        slot.reset();
        // The fourth deletion is that of 5, by the empty reset. The slot is then null, so the
        // thread's end adds none.
        EXPECT_EQ(destroyed, 4);
    }));
    EXPECT_EQ(destroyed, 4);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->number, 4);
    delete taken;
}

TEST_F(typed_slot, hands_objects_to_the_given_cleanup_or_leaves_them_without_one)
{
    torqa::thread_slot<counted, &close_counted> closing;
    torqa::thread_slot<counted, nullptr> left;
    // An object on the stack, which must never be deleted: a slot with a null cleanup has to leave
    // it alone both on reset and at the thread's end.
    counted kept(9);
    ASSERT_TRUE(run_on_new_thread([&] {
        closing.reset(new counted(1));
        closing.reset(new counted(2));
        left.reset(&kept);
        left.reset();
    }));
    // Object 1 is closed when it is replaced and object 2 when the thread ends.
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(destroyed, 2);
}

TEST_F(typed_slot, an_object_that_cannot_be_stored_is_cleaned_up_and_the_old_one_kept)
{
    torqa::thread_slot<counted, &close_counted> slot;
    // The factory allocates on the heap because close_counted deletes what it is given, and
    // `closed` shows which objects reached it.
    tss_test::expect_unstorable_object_cleaned_up(
        slot, [](int n) { return new counted(n); }, closed);
}

} // namespace

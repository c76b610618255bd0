// The holders and every mutex kind: exclusion, holder misuse, the state pair
// of condition waits, try and timed locks, abandoned kernel mutexes, and OS
// failures injected into the real DLL.
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

using mutex_test::another_thread_gets;
using mutex_test::bound_ms;
using mutex_test::contender;
using mutex_test::free_for_another;
using mutex_test::held_until;
using mutex_test::on_other_thread;
using mutex_test::owning_thread;
using mutex_test::traits;
using torqa::lock_access;
using torqa::xtime;

using mutex_test::all_kinds;
using kernel_kinds =
    ::testing::Types<torqa::try_mutex, torqa::timed_mutex, torqa::recursive_try_mutex, torqa::recursive_timed_mutex>;
using timed_kinds = ::testing::Types<torqa::timed_mutex, torqa::recursive_timed_mutex>;

// Googletest builds a new fixture object for each test, so m_mutex starts free and nothing a test
// does to it carries over into the next one.
template <class M> class every_kind : public ::testing::Test {
protected:
    M m_mutex;
};
TYPED_TEST_SUITE(every_kind, all_kinds, mutex_test::kind_names);

TYPED_TEST(every_kind, a_second_thread_blocks_in_its_holder_until_the_first_holder_is_gone)
{
    // The holder lives on the heap so that reset() can run its destructor at a chosen moment,
    // while the mutex and the contender both still exist.
    auto holder = std::make_unique<typename TypeParam::holder>(this->m_mutex);
    contender<TypeParam> other(this->m_mutex);
    // This first wait has to expire, since a contender that got through here would mean no
    // exclusion. The second wait, after the release, has bound_ms as its upper limit.
    EXPECT_FALSE(other.got_within(mutex_test::held_ms));
    holder.reset();
    EXPECT_TRUE(other.got_within(bound_ms));
}

TYPED_TEST(every_kind, locking_a_held_holder_throws_and_the_mutex_is_still_held_once)
{
    // The optional lets the test end the holder's life inside the lambda below, so the release
    // comes from the destructor and not from unlock().
    std::optional<typename TypeParam::holder> h(std::in_place, this->m_mutex);
    // The holder has to refuse by its own state. A recursive mutex would admit the same thread
    // again, and that second level would outlive the single release below.
    EXPECT_THROW(h->lock(), torqa::lock_error);
    EXPECT_TRUE(*h);
    // Held once: the holder's one release frees it for others.
    EXPECT_TRUE(held_until(this->m_mutex, [&] { h.reset(); }));
}

TYPED_TEST(every_kind, unlocking_a_free_holder_throws_and_releases_nothing)
{
    // The mutex is really held through outer while h is free. A release that slipped through h
    // would therefore take the mutex away from outer, and held_until would show it.
    typename TypeParam::holder outer(this->m_mutex);
    std::optional<typename TypeParam::holder> h(std::in_place, this->m_mutex, false);
    EXPECT_THROW(h->unlock(), torqa::lock_error);
    EXPECT_FALSE(*h);
    h.reset();
    EXPECT_TRUE(held_until(this->m_mutex, [&] { outer.unlock(); }));
    // The lambda has already unlocked outer, so this is a second unlock of a holder that has
    // become free.
    EXPECT_THROW(outer.unlock(), torqa::lock_error);
}

TYPED_TEST(every_kind, unlock_then_lock_reacquires_and_the_destructor_releases_once)
{
    std::optional<typename TypeParam::holder> h(std::in_place, this->m_mutex);
    h->unlock();
    EXPECT_FALSE(*h);
    EXPECT_TRUE(free_for_another(this->m_mutex));
    h->lock();
    // The pointer conversion doubles as the held test: it gives the holder's own address while it
    // holds the mutex, and null when it does not.
    EXPECT_EQ(static_cast<const void*>(*h), static_cast<const void*>(&*h));
    EXPECT_TRUE(held_until(this->m_mutex, [&] { h.reset(); }));
}

TYPED_TEST(every_kind, a_holder_made_without_locking_leaves_the_mutex_alone)
{
    {
        typename TypeParam::holder h(this->m_mutex, false);
        EXPECT_EQ(static_cast<const void*>(h), nullptr);
        EXPECT_TRUE(free_for_another(this->m_mutex));
    }
    // Checked again after the scope, because the destructor of a holder that never locked must not
    // release either.
    EXPECT_TRUE(free_for_another(this->m_mutex));
}

// What a condition wait does around its wait: release completely, let others
// in, take the mutex back as it was.
TYPED_TEST(every_kind, the_state_pair_lets_other_threads_in_and_takes_the_mutex_back)
{
    // The state pair works on the mutex beneath the holder, so h goes on believing it holds it.
    // That is why h.unlock() is still valid at the end, once lock() has taken the mutex back.
    typename TypeParam::holder h(this->m_mutex);
    typename TypeParam::hold_state state{};
    if constexpr (!traits<TypeParam>::recursive) {
        // For the kinds that are not recursive the state is just a pointer. Any recognisable
        // address will do, as it is compared and never read through; both calls must leave it as
        // it was.
        int sentinel;
        state = &sentinel;
    }
    const auto before = state;
    lock_access::unlock(this->m_mutex, state);
    // A recursive kind stores its level count in the state. One holder means one level, hence 1,
    // and the later lock() uses the state to restore it.
    if constexpr (traits<TypeParam>::recursive) {
        EXPECT_EQ(state, 1u);
    } else {
        EXPECT_EQ(state, before);
    }
    // This holder can be built only if the release above was complete, because its constructor
    // blocks until the mutex is free.
    on_other_thread([&] { typename TypeParam::holder other(this->m_mutex); });
    // The same state goes back in, after which a single unlock must free the mutex. A recursive
    // kind restored at a higher level would still be held after it.
    lock_access::lock(this->m_mutex, state);
    if constexpr (!traits<TypeParam>::recursive) {
        EXPECT_EQ(state, before);
    }
    EXPECT_TRUE(held_until(this->m_mutex, [&] { h.unlock(); }));
}

TYPED_TEST(every_kind, construction_fails_with_thread_resource_error_when_the_os_object_cannot_be_had)
{
    if constexpr (traits<TypeParam>::kernel) {
        TORQA_HOOK(CreateMutexA) create("CreateMutexA", [](auto...) -> HANDLE { return nullptr; });
        EXPECT_THROW(TypeParam(), torqa::thread_resource_error);
        EXPECT_EQ(create.calls(), 1);
    } else {
        // This hook does nothing but count. Allocation comes first, so when that fails the
        // critical section must never be initialised.
        TORQA_HOOK(InitializeCriticalSection) init("InitializeCriticalSection", [](auto...) {});
        torqa_test::allocation_failure failure;
        // Two catch clauses tell the outcomes apart: the library has to turn a failed allocation
        // into its own exception, and a bare bad_alloc counts as a failure.
        try {
            TypeParam m;
            ADD_FAILURE() << "constructed without storage";
        } catch (const torqa::thread_resource_error&) {
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the allocation's own exception escaped";
        }
        // Exactly one failed allocation means that the constructor gave up at the first refusal
        // and did not retry.
        EXPECT_EQ(failure.failures(), 1);
        EXPECT_EQ(init.calls(), 0);
    }
}

void* freed = nullptr;

// Takes the place of the library's imported sized delete. It notes the address and then really
// frees the block. A plain function cannot capture, so the result goes through the global freed.
void __cdecl record_sized_delete(void* p, std::size_t size)
{
    freed = p;
    ::operator delete(p, size);
}

TYPED_TEST(every_kind, destruction_releases_the_os_object_that_construction_made)
{
    // Kernel kinds own a mutex handle, the others a heap-allocated critical section. Each branch
    // records what construction made and compares it with what destruction gave back.
    if constexpr (traits<TypeParam>::kernel) {
        HANDLE made = nullptr;
        HANDLE closed = nullptr;
        TORQA_HOOK(CreateMutexA)
        create("CreateMutexA", [&](LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCSTR name) {
            // The mutex is created with default security, not owned by its creator, and without a
            // name, so it cannot be shared by accident with another object of the same name.
            EXPECT_EQ(sa, nullptr);
            EXPECT_FALSE(owned);
            EXPECT_EQ(name, nullptr);
            // The assignment inside the return notes the handle and passes it on, so the mutex
            // under test works on a real kernel object.
            return made = create.original()(sa, owned, name);
        });
        TORQA_HOOK(CloseHandle)
        close("CloseHandle", [&](HANDLE h) {
            closed = h;
            return close.original()(h);
        });
        {
            TypeParam m;
        }
        EXPECT_NE(made, nullptr);
        EXPECT_EQ(closed, made);
        EXPECT_EQ(close.calls(), 1);
    } else {
        LPCRITICAL_SECTION made = nullptr;
        LPCRITICAL_SECTION deleted = nullptr;
        TORQA_HOOK(InitializeCriticalSection)
        init("InitializeCriticalSection", [&](LPCRITICAL_SECTION cs) { init.original()(made = cs); });
        TORQA_HOOK(DeleteCriticalSection)
        del("DeleteCriticalSection", [&](LPCRITICAL_SECTION cs) { del.original()(deleted = cs); });
        // A predicate that always answers false lets every allocation succeed, which turns the
        // failure injector into a plain counter.
        torqa_test::allocation_failure counting([](long, std::size_t) { return false; });
        // The mangled name of sized delete depends on the type behind size_t: "j" is unsigned int
        // on 32-bit targets, "y" is unsigned long long on 64-bit Windows.
        torqa_test::import_patch sized_delete(sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy",
                                              reinterpret_cast<void*>(&record_sized_delete));
        // The global keeps its value from one kind to the next, so it is cleared before the mutex
        // is made.
        freed = nullptr;
        {
            TypeParam m;
        }
        EXPECT_NE(made, nullptr);
        EXPECT_EQ(deleted, made);
        // The freed address equals that of the critical section, so the section sits at the very
        // start of its block, and that one block is the single allocation counted below.
        EXPECT_EQ(freed, made);
        EXPECT_EQ(counting.calls(), 1);
    }
}

// The intervals the library waits with, passed on to the OS.
struct recorded_waits {
    using hook_type = TORQA_HOOK(WaitForSingleObject);

    // The hook's lambda captures this and calls back into m_hook for the real function, so the
    // object must stay where it was built for as long as the hook is in place.
    recorded_waits()
        : m_hook("WaitForSingleObject", [this](HANDLE h, DWORD ms) {
            m_intervals.push_back(ms);
            return m_hook.original()(h, ms);
        })
    {
    }
    // Declared before m_hook, so it is constructed before the hook can fire and destroyed after
    // the hook has gone. Swapping the two members would let a wait push into a vector that does
    // not exist.
    std::vector<DWORD> m_intervals;
    hook_type m_hook;
};

// The same arrangement as every_kind, for the kinds that can also try: their locks end in
// WaitForSingleObject, which the tests below intercept.
template <class M> class kernel_kind : public ::testing::Test {
protected:
    M m_mutex;
};
TYPED_TEST_SUITE(kernel_kind, kernel_kinds, mutex_test::kind_names);

TYPED_TEST(kernel_kind, a_try_lock_gets_a_free_mutex_and_fails_while_another_thread_holds_it)
{
    {
        typename TypeParam::holder h(this->m_mutex, torqa::no_wait);
        EXPECT_TRUE(h);
        // Installed after h has its mutex, so that h's own wait is not in the list.
        recorded_waits waits;
        on_other_thread([&] {
            typename TypeParam::holder other(this->m_mutex, torqa::no_wait);
            EXPECT_FALSE(other);
            EXPECT_THROW(other.unlock(), torqa::lock_error);
        });
        // The braces make a list of one element with value 0, not an empty vector: the try made a
        // single wait and did not linger.
        EXPECT_EQ(waits.m_intervals, std::vector<DWORD>{0});
        // A recursive kind would grant this thread another level, so the refusal has to come from
        // the holder, and h must remain held afterwards.
        EXPECT_THROW(h.attempt(), torqa::lock_error);
        EXPECT_TRUE(h);
    }
    EXPECT_TRUE(another_thread_gets(this->m_mutex));
}

TYPED_TEST(kernel_kind, an_attempt_through_a_free_holder_takes_the_mutex)
{
    typename TypeParam::holder h(this->m_mutex, false);
    EXPECT_TRUE(h.attempt());
    EXPECT_TRUE(h);
    EXPECT_FALSE(another_thread_gets(this->m_mutex));
    h.unlock();
    EXPECT_TRUE(another_thread_gets(this->m_mutex));
}

// A thread that ends while it holds a kernel mutex leaves it abandoned; the
// next acquisition owns it, and a recursive kind starts again at one level.
TYPED_TEST(kernel_kind, an_abandoned_mutex_belongs_to_the_thread_that_acquires_it_next)
{
    enum class entry { lock, trylock, timedlock };
    // Pairs a way of acquiring with the debug assertion it reports. WAIT_ABANDONED still grants
    // ownership, so the report goes along with a successful lock.
    struct row {
        entry how;
        const char* assertion;
    };
    std::vector<row> rows = {{entry::lock, "res == WAIT_OBJECT_0"},
                             {entry::trylock, "res != WAIT_FAILED && res != WAIT_ABANDONED"}};
    if constexpr (traits<TypeParam>::has_timed) {
        rows.push_back({entry::timedlock, "res != WAIT_FAILED && res != WAIT_ABANDONED"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.how));
        // A new mutex for every row, since the kernel reports abandonment once, to the next owner,
        // and then treats the mutex as normal.
        TypeParam m;
        on_other_thread([&] {
            lock_access::lock(m);
            // The dying thread leaves a recursive mutex three levels deep. The single unlock near
            // the end of the row must be enough to free it, which fails if the old count is
            // carried on.
            if constexpr (traits<TypeParam>::recursive) {
                lock_access::lock(m);
                lock_access::lock(m);
            }
        });
        {
            mutex_test::assertions reported;
            switch (r.how) {
            case entry::lock:
                lock_access::lock(m);
                break;
            case entry::trylock:
                EXPECT_TRUE(lock_access::trylock(m));
                break;
            case entry::timedlock:
                // The timed call is compiled only for kinds that have it; the others never get
                // such a row, so their case is never reached.
                if constexpr (traits<TypeParam>::has_timed) {
                    EXPECT_TRUE(lock_access::timedlock(m, torqa_test::from_now(bound_ms)));
                }
                break;
            }
            reported.expect({r.assertion}, traits<TypeParam>::source);
        }
        EXPECT_FALSE(another_thread_gets(m));
        lock_access::unlock(m);
        EXPECT_TRUE(another_thread_gets(m));
    }
}

#ifndef NDEBUG
// Failing kernel calls are reported with the expression and the file of the
// kind, and the primitive returns instead of stopping.
TYPED_TEST(kernel_kind, a_failing_kernel_call_is_reported_and_the_call_goes_on)
{
    using M = TypeParam;
    const char* const waited = "res != WAIT_FAILED && res != WAIT_ABANDONED";
    {
        M m;
        mutex_test::assertions reported;
        TORQA_HOOK(WaitForSingleObject) wait("WaitForSingleObject", [](auto...) -> DWORD { return WAIT_FAILED; });
        // A blocking lock has no result to return, so the failure shows up only in the report. The
        // try and timed forms also answer false.
        lock_access::lock(m);
        EXPECT_FALSE(lock_access::trylock(m));
        if constexpr (traits<M>::has_timed) {
            EXPECT_FALSE(lock_access::timedlock(m, torqa_test::from_now(bound_ms)));
            // One wait for each of the three calls. The timed lock must not loop on a failed wait,
            // although its deadline is still ahead.
            EXPECT_EQ(wait.calls(), 3);
            reported.expect({"res == WAIT_OBJECT_0", waited, waited}, traits<M>::source);
        } else {
            EXPECT_EQ(wait.calls(), 2);
            reported.expect({"res == WAIT_OBJECT_0", waited}, traits<M>::source);
        }
    }
    {
        // ReleaseMutex really releases but reports failure, so every path
        // through it is seen with the mutex left consistent.
        M m;
        mutex_test::assertions reported;
        TORQA_HOOK(ReleaseMutex)
        release("ReleaseMutex", [&](HANDLE h) {
            release.original()(h);
            return FALSE;
        });
        lock_access::lock(m);
        // Levels run 1, 2, 3 and back to 1. The second lock and the trylock each give back their
        // extra kernel hold at once, which makes two releases, while the two unlocks merely lower
        // the count.
        if constexpr (traits<M>::recursive) {
            lock_access::lock(m); // the nested acquisition is given back
            EXPECT_TRUE(lock_access::trylock(m));
            lock_access::unlock(m);
            lock_access::unlock(m);
        }
        lock_access::unlock(m);
        lock_access::lock(m);
        typename M::hold_state state{};
        lock_access::unlock(m, state);
        if constexpr (traits<M>::recursive) {
            // Two give-backs, the final unlock and the release through the state make four.
            // Without nesting, just the last two remain.
            EXPECT_EQ(release.calls(), 4);
            reported.expect({"res", "res", "res", "res"}, traits<M>::source);
        } else {
            EXPECT_EQ(release.calls(), 2);
            reported.expect({"res", "res"}, traits<M>::source);
        }
        // A wait's release is one hold until it is taken back: finish it, so
        // that m is destroyed free.
        lock_access::lock(m, state);
        lock_access::unlock(m);
    }
    {
        // The nested give-back of a recursive timed lock goes the same way.
        if constexpr (traits<M>::recursive && traits<M>::has_timed) {
            M m;
            lock_access::lock(m);
            {
                mutex_test::assertions reported;
                TORQA_HOOK(ReleaseMutex)
                release("ReleaseMutex", [&](HANDLE h) {
                    release.original()(h);
                    return FALSE;
                });
                // The deadline is a second in the past, yet the call succeeds, because this thread
                // already owns the mutex and a zero wait is enough.
                EXPECT_TRUE(lock_access::timedlock(m, torqa_test::from_now(-1000)));
                EXPECT_EQ(release.calls(), 1);
                reported.expect({"res"}, traits<M>::source);
            }
            // The timed lock added a level, so the first unlock leaves the mutex held and the
            // second one frees it. The failing hook is gone by now.
            lock_access::unlock(m);
            EXPECT_FALSE(another_thread_gets(m));
            lock_access::unlock(m);
            EXPECT_TRUE(another_thread_gets(m));
        }
    }
    {
        mutex_test::assertions reported;
        TORQA_HOOK(CloseHandle)
        close("CloseHandle", [&](HANDLE h) {
            close.original()(h);
            return FALSE;
        });
        {
            // The mutex lives wholly inside the hook's scope, so the destructor's CloseHandle is
            // the call that reports failure.
            M m;
        }
        EXPECT_EQ(close.calls(), 1);
        reported.expect({"res"}, traits<M>::source);
    }
}
#endif

template <class M> class timed_kind : public ::testing::Test {
protected:
    M m_mutex;
};
TYPED_TEST_SUITE(timed_kind, timed_kinds, mutex_test::kind_names);

TYPED_TEST(timed_kind, a_deadline_not_in_the_future_makes_one_zero_interval_wait)
{
    // The fields are seconds and nanoseconds. The rows cover a deadline one second back and one
    // exactly equal to the current time, which must count as reached too.
    const xtime now{1800000000, 500000000};
    const xtime earlier{1799999999, 500000000};
    struct row {
        xtime deadline;
        bool held_elsewhere;
        bool expected;
    };
    const row rows[] = {{earlier, false, true}, {now, false, true}, {earlier, true, false}, {now, true, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.deadline.seconds << (r.held_elsewhere ? " held" : " free"));
        TypeParam m;
        // Declared after m, so the thread object is destroyed before the mutex it uses.
        std::optional<owning_thread<TypeParam>> owner;
        if (r.held_elsewhere) {
            owner.emplace(m);
            ASSERT_TRUE(owner->holding());
        }
        bool got;
        std::vector<DWORD> intervals;
        {
            // The clock is fixed at now, so the equal case is exact. The recorder starts after the
            // owner has its mutex and therefore sees this thread's waits alone.
            torqa_test::driven_clock clock(now);
            recorded_waits waits;
            got = lock_access::timedlock(m, r.deadline);
            intervals = waits.m_intervals;
        }
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(intervals, std::vector<DWORD>{0});
        if (owner) {
            EXPECT_TRUE(owner->join());
        }
        // The lock was taken on this thread, so it has to be released here before m is destroyed.
        if (got) {
            lock_access::unlock(m);
        }
    }
}

// The OS may time a wait out before the deadline (intervals are whole
// milliseconds); only the clock may end the timed lock.
TYPED_TEST(timed_kind, a_timed_lock_gives_up_not_before_the_clock_reads_the_deadline)
{
    const xtime start{1800000000, 0};
    const xtime deadline{1800000000, 10000000}; // 10 ms later
    owning_thread<TypeParam> owner(this->m_mutex);
    ASSERT_TRUE(owner.holding());
    std::vector<DWORD> intervals;
    xtime last{};
    bool got;
    {
        torqa_test::driven_clock clock(start);
        // Each wait times out at once; the clock moves by the interval less
        // 0.3 ms, or by 0.1 ms for a zero interval.
        TORQA_HOOK(WaitForSingleObject)
        wait("WaitForSingleObject", [&](HANDLE h, DWORD ms) {
            intervals.push_back(ms);
            // Ticks are 100 ns. The 10 ms wait advances 97000 of 100000 ticks, leaving 0.3 ms,
            // which is a zero interval in whole milliseconds. Three zero waits of 1000 ticks then
            // reach the deadline, giving 10, 0, 0, 0.
            const unsigned long long advance = ms == 0 ? 1000 : ms * 10000ull - 3000;
            clock.set(torqa_test::from_ticks(torqa_test::to_ticks(clock.now()) + advance));
            // The real wait runs with a zero interval. The owner still holds the mutex, so it
            // returns a true timeout without spending real time.
            return wait.original()(h, 0);
        });
        got = lock_access::timedlock(this->m_mutex, deadline);
        last = clock.now();
    }
    EXPECT_TRUE(owner.join());
    EXPECT_FALSE(got);
    EXPECT_GE(torqa::xtime_compare(last, deadline), 0);
    EXPECT_EQ(intervals, (std::vector<DWORD>{10, 0, 0, 0}));
}

TYPED_TEST(timed_kind, a_timed_lock_gets_the_mutex_when_its_owner_releases_it_before_the_deadline)
{
    owning_thread<TypeParam> owner(this->m_mutex);
    ASSERT_TRUE(owner.holding());
    const DWORD started = GetTickCount();
    {
        // The owner lets go once the timed lock has started waiting.
        TORQA_HOOK(WaitForSingleObject)
        wait("WaitForSingleObject", [&](HANDLE h, DWORD ms) {
            // The hook runs before the real wait, so the owner is told to let go only after the
            // timed lock has got as far as waiting.
            owner.release();
            return wait.original()(h, ms);
        });
        typename TypeParam::holder h(this->m_mutex, torqa_test::from_now(6 * bound_ms));
        EXPECT_TRUE(h);
        // Half the deadline is the limit, which shows that the release ended the wait and not the
        // clock. The unsigned subtraction stays right when the tick count wraps.
        EXPECT_LT(GetTickCount() - started, 3 * bound_ms);
        EXPECT_GE(wait.calls(), 1);
    }
    EXPECT_TRUE(owner.join());
    EXPECT_TRUE(another_thread_gets(this->m_mutex));
}

TYPED_TEST(timed_kind, a_timed_holder_that_gives_up_is_free_and_may_lock_again)
{
    owning_thread<TypeParam> owner(this->m_mutex);
    ASSERT_TRUE(owner.holding());
    typename TypeParam::holder h(this->m_mutex, torqa_test::from_now(20));
    EXPECT_FALSE(h);
    EXPECT_THROW(h.unlock(), torqa::lock_error);
    EXPECT_TRUE(owner.join());
    // The failed timed lock left h free but still tied to its mutex, so the same holder can try
    // again once the owner has ended.
    EXPECT_TRUE(h.lock_until(torqa_test::from_now(bound_ms)));
    // Now h holds the mutex, so it throws without regard to the deadline, for recursive kinds too.
    EXPECT_THROW(h.lock_until(torqa_test::from_now(0)), torqa::lock_error);
    EXPECT_FALSE(another_thread_gets(this->m_mutex));
}

} // namespace

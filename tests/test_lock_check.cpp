// The debug build's lock checks, seen through the reports they make: lock
// order inversions between threads that never deadlock, relocks of the
// non-recursive kinds, mutexes destroyed while held or awaited, and the
// patterns that must stay silent (consistent orders, try-lock back-off,
// condition waits, the library's own locks, reused storage).
#include <torqa/condition.hpp>
#include <torqa/lock.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_until;
using mutex_test::named;
using mutex_test::test_thread;
using mutex_test::traits;
using torqa::lock_access;

using mutex_test::all_kinds;
using mutex_test::plain_kinds;
using mutex_test::recursive_kinds;

std::string thread_named(DWORD id)
{
    return "thread " + std::to_string(id);
}

// One edge of a recorded order: `taken` while holding `held`, by `thread`.
struct order {
    const void* taken;
    const void* held;
    DWORD thread;
};

// `cut` when the recorded path goes on past the orders given.
std::string inversion(DWORD thread, const void* taken, const void* holding, const std::vector<order>& recorded,
                      bool cut = false)
{
    std::string text = "lock order inversion: " + thread_named(thread) + " takes mutex " + named(taken) +
                       " while holding " + named(holding) + ", against the order on record: ";
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        text += (i == 0 ? "" : "; ") + named(recorded[i].taken) + " taken while holding " + named(recorded[i].held) +
                " by " + thread_named(recorded[i].thread);
    }
    return cut ? text + "; ..." : text;
}

std::string relock(DWORD thread, const void* mutex)
{
    return "relock: " + thread_named(thread) + " locks non-recursive mutex " + named(mutex) +
           ", which it holds already";
}

std::string destroyed_held(const void* mutex, DWORD thread)
{
    return "destroyed while held: mutex " + named(mutex) + ", held by " + thread_named(thread);
}

std::string destroyed_awaited(const void* mutex, DWORD thread)
{
    return "destroyed while awaited: mutex " + named(mutex) + ", awaited by " + thread_named(thread);
}

// Runs `body` on a new OS thread and returns that thread's id once it ended.
DWORD on_thread(const std::function<void()>& body)
{
    DWORD id = 0;
    EXPECT_TRUE(torqa_test::run_on_new_thread([&] {
        id = GetCurrentThreadId();
        body();
    }));
    return id;
}

// Every test records what the library reports, on any thread.
class lock_check_test : public ::testing::Test {
public:
    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
    // The first line of each report: what it found.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> found = m_recorder.expressions();
        for (std::string& text : found) {
            text = first_line(text);
        }
        return found;
    }
    void expect_no_report() const { EXPECT_EQ(reports(), std::vector<std::string>{}); }

    torqa_test::assertion_recorder m_recorder;
};

// Storage for a mutex that a test destroys by hand and may build again.
template <class M> class mutex_storage {
public:
    ~mutex_storage()
    {
        if (m_live) {
            get().~M();
        }
    }
    M& build()
    {
        m_live = true;
        return *new (&m_bytes) M;
    }
    void destroy()
    {
        m_live = false;
        get().~M();
    }
    M& get() { return *std::launder(reinterpret_cast<M*>(&m_bytes)); }

private:
    std::aligned_storage_t<sizeof(M), alignof(M)> m_bytes;
    bool m_live = false;
};

template <class M> class every_kind : public lock_check_test {
};
TYPED_TEST_SUITE(every_kind, all_kinds, mutex_test::kind_names);

// Thread 1 takes A then B and ends; only later does thread 2 take B then A.
// No deadlock ever happens, and still the potential one is reported at the
// acquiring call, which takes the mutex all the same.
TYPED_TEST(every_kind, the_classic_inversion_is_reported_though_the_threads_never_deadlock)
{
    TypeParam a;
    TypeParam b;
    const DWORD first = on_thread([&] {
        typename TypeParam::holder ha(a);
        typename TypeParam::holder hb(b);
    });
    this->expect_no_report();
    bool a_held = false;
    const DWORD second = on_thread([&] {
        typename TypeParam::holder hb(b);
        typename TypeParam::holder ha(a);
        a_held = held_until(a, [&] { ha.unlock(); });
    });
    EXPECT_TRUE(a_held);
    EXPECT_EQ(this->reports(), std::vector<std::string>{inversion(second, &a, &b, {{&b, &a, first}})});
    // Once on record, the same orders are not reported again.
    this->m_recorder.clear();
    on_thread([&] {
        typename TypeParam::holder hb(b);
        typename TypeParam::holder ha(a);
    });
    this->expect_no_report();
}

// A destroyed mutex leaves the graph: a new one in the same storage has no
// orders and no holder.
TYPED_TEST(every_kind, a_destroyed_mutex_is_reported_while_held_and_its_storage_inherits_nothing)
{
    mutex_storage<TypeParam> storage;
    TypeParam other;
    TypeParam& first = storage.build();
    on_thread([&] {
        typename TypeParam::holder h1(first);
        typename TypeParam::holder h2(other);
    });
    lock_access::lock(first);
    storage.destroy();
    EXPECT_EQ(this->reports(), std::vector<std::string>{destroyed_held(&first, GetCurrentThreadId())});
    this->m_recorder.clear();

    TypeParam& second = storage.build();
    ASSERT_EQ(static_cast<void*>(&second), static_cast<void*>(&first));
    {
        // Neither a relock nor the reverse of the first mutex's order.
        typename TypeParam::holder h2(other);
        typename TypeParam::holder h1(second);
    }
    storage.destroy();
    this->expect_no_report();
}

// The owner is another thread, which ends without releasing the destroyed
// mutex.
TYPED_TEST(every_kind, a_mutex_destroyed_while_another_thread_holds_it_names_that_thread)
{
    mutex_storage<TypeParam> storage;
    TypeParam& m = storage.build();
    event holding;
    event go_on;
    DWORD owner_id = 0;
    test_thread owner([&] {
        owner_id = GetCurrentThreadId();
        lock_access::lock(m);
        holding.set();
        go_on.wait();
    });
    ASSERT_TRUE(holding.wait());
    storage.destroy();
    go_on.set();
    EXPECT_TRUE(owner.join());
    EXPECT_EQ(this->reports(), std::vector<std::string>{destroyed_held(&m, owner_id)});
}

// Where the thread that waits for it can be seen: the destruction names it,
// whether the waiter is in a blocking lock or a timed one. The test holds the
// OS object itself, and keeps it past the destruction, so that the waiter can
// be let go.
template <class M> void destroy_while_awaited(lock_check_test& test, bool timed)
{
    mutex_storage<M> storage;
    HANDLE handle = nullptr;
    CRITICAL_SECTION* section = nullptr;
    std::unique_ptr<TORQA_HOOK(CreateMutexA)> create;
    std::unique_ptr<TORQA_HOOK(InitializeCriticalSection)> init;
    if constexpr (traits<M>::kernel) {
        create = std::make_unique<TORQA_HOOK(CreateMutexA)>(
            "CreateMutexA", [&](auto... args) { return handle = create->original()(args...); });
    } else {
        init = std::make_unique<TORQA_HOOK(InitializeCriticalSection)>(
            "InitializeCriticalSection", [&](CRITICAL_SECTION* cs) { init->original()(section = cs); });
    }
    M& m = storage.build();
    create.reset();
    init.reset();
    const auto take_os_object = [&] {
        if (section != nullptr) {
            EnterCriticalSection(section);
        } else {
            WaitForSingleObject(handle, bound_ms);
        }
    };
    const auto release_os_object = [&] {
        if (section != nullptr) {
            LeaveCriticalSection(section);
        } else {
            ReleaseMutex(handle);
        }
    };
    take_os_object();

    event waiting;
    std::atomic<DWORD> waiter_id{0};
    {
        // The waiter announces its wait from inside the OS call.
        TORQA_HOOK(WaitForSingleObject)
        wait("WaitForSingleObject", [&](HANDLE h, DWORD ms) {
            if (h == handle && GetCurrentThreadId() == waiter_id) {
                waiting.set();
            }
            return wait.original()(h, ms);
        });
        TORQA_HOOK(EnterCriticalSection)
        enter("EnterCriticalSection", [&](CRITICAL_SECTION* cs) {
            if (cs == section && GetCurrentThreadId() == waiter_id) {
                waiting.set();
            }
            enter.original()(cs);
        });
        test_thread waiter([&] {
            waiter_id = GetCurrentThreadId();
            if constexpr (traits<M>::has_timed) {
                if (timed) {
                    EXPECT_TRUE(lock_access::timedlock(m, torqa_test::from_now(2 * bound_ms)));
                } else {
                    lock_access::lock(m);
                }
            } else {
                lock_access::lock(m);
            }
            // The mutex is gone: its OS object is released directly.
            release_os_object();
        });
        ASSERT_TRUE(waiting.wait());
        {
            TORQA_HOOK(CloseHandle) close("CloseHandle", [](HANDLE) -> BOOL { return TRUE; });
            TORQA_HOOK(DeleteCriticalSection) del("DeleteCriticalSection", [](CRITICAL_SECTION*) {});
            torqa_test::import_patch keep_storage(sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy",
                                                  reinterpret_cast<void*>(+[](void*, std::size_t) {}));
            storage.destroy();
        }
        release_os_object();
        EXPECT_TRUE(waiter.join());
    }
    if (section != nullptr) {
        DeleteCriticalSection(section);
        ::operator delete(section);
    } else {
        CloseHandle(handle);
    }
    EXPECT_EQ(test.reports(), std::vector<std::string>{destroyed_awaited(&m, waiter_id)});
}

TYPED_TEST(every_kind, a_mutex_destroyed_while_a_thread_waits_for_it_names_that_thread)
{
    destroy_while_awaited<TypeParam>(*this, false);
    if constexpr (traits<TypeParam>::has_timed) {
        SCOPED_TRACE("timed lock");
        this->m_recorder.clear();
        destroy_while_awaited<TypeParam>(*this, true);
    }
}

template <class M> class plain_kind : public lock_check_test {
};
TYPED_TEST_SUITE(plain_kind, plain_kinds, mutex_test::kind_names);

// Each way of locking is reported before the OS object is taken a second
// time; it is taken all the same and needs two releases.
TYPED_TEST(plain_kind, a_relock_by_the_holder_is_reported_for_every_way_of_locking)
{
    enum class how { lock, trylock, timedlock };
    std::vector<how> ways = {how::lock};
    if constexpr (traits<TypeParam>::has_try) {
        ways.push_back(how::trylock);
    }
    if constexpr (traits<TypeParam>::has_timed) {
        ways.push_back(how::timedlock);
    }
    for (how way : ways) {
        SCOPED_TRACE(static_cast<int>(way));
        this->m_recorder.clear();
        TypeParam m;
        lock_access::lock(m);
        switch (way) {
        case how::lock:
            lock_access::lock(m);
            break;
        case how::trylock:
            if constexpr (traits<TypeParam>::has_try) {
                EXPECT_TRUE(lock_access::trylock(m));
            }
            break;
        case how::timedlock:
            if constexpr (traits<TypeParam>::has_timed) {
                EXPECT_TRUE(lock_access::timedlock(m, torqa_test::from_now(-1000)));
            }
            break;
        }
        EXPECT_EQ(this->reports(), std::vector<std::string>{relock(GetCurrentThreadId(), &m)});
        lock_access::unlock(m);
        EXPECT_TRUE(held_until(m, [&] { lock_access::unlock(m); }));
    }
    this->m_recorder.clear();
}

// A relock holds the mutex twice on the record; its destruction forgets
// both holds, so a mutex built later in the same storage is free.
TYPED_TEST(plain_kind, a_destroyed_mutex_forgets_every_hold_on_it)
{
    mutex_storage<TypeParam> storage;
    TypeParam& first = storage.build();
    lock_access::lock(first);
    lock_access::lock(first);
    storage.destroy();
    EXPECT_EQ(this->reports(), (std::vector<std::string>{relock(GetCurrentThreadId(), &first),
                                                         destroyed_held(&first, GetCurrentThreadId())}));
    this->m_recorder.clear();
    TypeParam& second = storage.build();
    ASSERT_EQ(static_cast<void*>(&second), static_cast<void*>(&first));
    lock_access::lock(second);
    lock_access::unlock(second);
    this->expect_no_report();
}

template <class M> class recursive_kind : public lock_check_test {
};
TYPED_TEST_SUITE(recursive_kind, recursive_kinds, mutex_test::kind_names);

// One level given back leaves the mutex held.
TYPED_TEST(recursive_kind, a_mutex_held_at_one_level_of_two_is_still_held)
{
    mutex_storage<TypeParam> storage;
    TypeParam& m = storage.build();
    lock_access::lock(m);
    lock_access::lock(m);
    lock_access::unlock(m);
    storage.destroy();
    EXPECT_EQ(this->reports(), std::vector<std::string>{destroyed_held(&m, GetCurrentThreadId())});
}

// A further level never blocks, so it makes no order even where the thread's
// record does not list the mutex: past the record's bound, or when the record
// could not be made at the first level. A later thread that takes the two
// mutexes in their real order is then not reported.
TYPED_TEST(recursive_kind, a_further_level_the_record_does_not_list_makes_no_order)
{
    for (const bool past_bound : {true, false}) {
        SCOPED_TRACE(past_bound ? "past the record's bound" : "no record at the first level");
        this->m_recorder.clear();
        TypeParam r;
        torqa::mutex x;
        on_thread([&] {
            std::vector<std::unique_ptr<torqa::mutex>> fillers;
            std::vector<std::unique_ptr<torqa::mutex::holder>> held;
            if (past_bound) {
                // 40 held, so that r is the 41st; one is then given back so
                // that x is listed.
                for (int i = 0; i < 40; ++i) {
                    fillers.push_back(std::make_unique<torqa::mutex>());
                    held.push_back(std::make_unique<torqa::mutex::holder>(*fillers.back()));
                }
                lock_access::lock(r);
                held.front().reset();
            } else {
                TORQA_HOOK(HeapAlloc) no_heap("HeapAlloc", [](HANDLE, DWORD, SIZE_T) -> LPVOID { return nullptr; });
                lock_access::lock(r);
            }
            {
                torqa::mutex::holder hx(x);
                lock_access::lock(r);
                lock_access::unlock(r);
            }
            lock_access::unlock(r);
        });
        on_thread([&] {
            lock_access::lock(r);
            torqa::mutex::holder hx(x);
            lock_access::unlock(r);
        });
        this->expect_no_report();
    }
}

// A first level had by a try or a timed lock is a hold like a blocking one's.
TYPED_TEST(recursive_kind, a_first_level_had_by_a_try_or_timed_lock_is_held_when_destroyed)
{
    for (const bool timed : {false, true}) {
        if (timed && !traits<TypeParam>::has_timed) {
            continue;
        }
        SCOPED_TRACE(timed ? "timed lock" : "try_lock");
        this->m_recorder.clear();
        mutex_storage<TypeParam> storage;
        TypeParam& m = storage.build();
        if constexpr (traits<TypeParam>::has_timed) {
            if (timed) {
                ASSERT_TRUE(lock_access::timedlock(m, torqa_test::from_now(bound_ms)));
            }
        }
        if (!timed) {
            ASSERT_TRUE(m.try_lock());
        }
        storage.destroy();
        EXPECT_EQ(this->reports(), std::vector<std::string>{destroyed_held(&m, GetCurrentThreadId())});
    }
}

TYPED_TEST(recursive_kind, a_recursive_relock_in_any_way_is_silent)
{
    TypeParam m;
    TypeParam inner;
    {
        typename TypeParam::holder outer(m);
        typename TypeParam::holder nested(m);
        typename TypeParam::holder after(inner);
        // Taken again under `inner`: one hold, so not the reverse order.
        typename TypeParam::holder again(m);
        if constexpr (traits<TypeParam>::has_try) {
            typename TypeParam::holder tried(m, torqa::no_wait);
            EXPECT_TRUE(tried);
        }
        if constexpr (traits<TypeParam>::has_timed) {
            typename TypeParam::holder timed(m, torqa_test::from_now(-1000));
            EXPECT_TRUE(timed);
        }
    }
    this->expect_no_report();
}

// A chain of orders m0 -> m1 -> ... -> mN, then mN held while m0 is taken:
// the report names the whole chain up to ten orders, and the first ten and
// "..." past that.
TEST_F(lock_check_test, a_cycle_names_every_order_of_it_up_to_ten)
{
    const auto take = [](torqa::mutex& first, torqa::mutex& then) {
        return on_thread([&] {
            torqa::mutex::holder h1(first);
            torqa::mutex::holder h2(then);
        });
    };
    for (const std::size_t recorded : {std::size_t(2), std::size_t(10), std::size_t(11)}) {
        SCOPED_TRACE(recorded);
        m_recorder.clear();
        std::vector<std::unique_ptr<torqa::mutex>> chain(recorded + 1);
        for (auto& m : chain) {
            m = std::make_unique<torqa::mutex>();
        }
        std::vector<order> orders;
        for (std::size_t i = 0; i < recorded; ++i) {
            const DWORD id = take(*chain[i], *chain[i + 1]);
            orders.push_back({chain[i + 1].get(), chain[i].get(), id});
        }
        expect_no_report();
        const bool cut = orders.size() > 10;
        orders.resize(std::min<std::size_t>(orders.size(), 10));
        const DWORD closing = take(*chain.back(), *chain.front());
        EXPECT_EQ(reports(),
                  std::vector<std::string>{inversion(closing, chain.front().get(), chain.back().get(), orders, cut)});
    }
}

// Many threads at once, each in the one order A, B, C (or a part of it),
// with recursive levels and waits in between: never reported.
TEST_F(lock_check_test, consistent_orders_are_never_reported)
{
    torqa::mutex a;
    torqa::recursive_mutex b;
    torqa::timed_mutex c;
    torqa::condition changed;
    int turns = 0;
    std::vector<std::function<void()>> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back([&] {
            for (int round = 0; round < 20; ++round) {
                torqa::mutex::holder ha(a);
                torqa::recursive_mutex::holder hb(b);
                torqa::recursive_mutex::holder hb_again(b);
                torqa::timed_mutex::holder hc(c, torqa_test::from_now(bound_ms));
                EXPECT_TRUE(hc);
                ++turns;
            }
        });
        bodies.push_back([&] {
            for (int round = 0; round < 20; ++round) {
                torqa::recursive_mutex::holder hb(b);
                torqa::timed_mutex::holder hc(c);
                changed.notify_all();
            }
        });
        bodies.push_back([&] {
            for (int round = 0; round < 20; ++round) {
                torqa::mutex::holder ha(a);
                torqa::timed_mutex::holder hc(c);
                changed.timed_wait(hc, torqa_test::from_now(1));
            }
        });
    }
    ASSERT_TRUE(torqa_test::run_together(bodies));
    EXPECT_EQ(turns, 80);
    expect_no_report();
}

// Two threads that back off with a try-lock when the second mutex is taken:
// each try, failed or successful, in either order, is silent, and so is the
// blocking order that a back-off tries against. A mutex had by a try is held
// like any other, so a blocking lock taken under it makes an order.
TEST_F(lock_check_test, try_lock_back_off_is_never_reported_and_a_tried_mutex_is_held)
{
    torqa::timed_mutex a;
    torqa::timed_mutex b;
    // The back-off side first: holding b, it tries a, which must come first;
    // then the side that keeps the order blocks for b while holding a.
    on_thread([&] {
        torqa::timed_mutex::holder hb(b);
        torqa::timed_mutex::holder ha(a, torqa::no_wait);
        EXPECT_TRUE(ha);
    });
    on_thread([&] {
        torqa::timed_mutex::holder ha(a);
        torqa::timed_mutex::holder hb(b);
    });
    expect_no_report();
    // Both hold their first mutex when each tries the other's: both fail.
    event a_held;
    event b_held;
    event tried;
    event both_tried;
    test_thread first([&] {
        torqa::timed_mutex::holder ha(a);
        a_held.set();
        EXPECT_TRUE(b_held.wait());
        torqa::timed_mutex::holder hb(b, torqa::no_wait);
        EXPECT_FALSE(hb);
        tried.set();
        EXPECT_TRUE(both_tried.wait());
    });
    test_thread second([&] {
        torqa::timed_mutex::holder hb(b);
        b_held.set();
        EXPECT_TRUE(a_held.wait());
        torqa::timed_mutex::holder ha(a, torqa_test::from_now(-1000));
        EXPECT_FALSE(ha);
        EXPECT_TRUE(tried.wait());
        both_tried.set();
    });
    EXPECT_TRUE(first.join());
    EXPECT_TRUE(second.join());
    // Tries that succeed, in both orders.
    on_thread([&] {
        torqa::timed_mutex::holder ha(a);
        torqa::timed_mutex::holder hb(b, torqa::no_wait);
        EXPECT_TRUE(hb);
    });
    on_thread([&] {
        torqa::timed_mutex::holder hb(b);
        torqa::timed_mutex::holder ha(a, torqa_test::from_now(bound_ms));
        EXPECT_TRUE(ha);
    });
    expect_no_report();

    torqa::mutex c;
    const DWORD tried_first = on_thread([&] {
        torqa::timed_mutex::holder ha(a, torqa::no_wait);
        EXPECT_TRUE(ha);
        torqa::mutex::holder hc(c);
    });
    expect_no_report();
    const DWORD blocked = on_thread([&] {
        torqa::mutex::holder hc(c);
        torqa::timed_mutex::holder ha(a);
    });
    EXPECT_EQ(reports(), std::vector<std::string>{inversion(blocked, &a, &c, {{&c, &a, tried_first}})});
}

// A wait gives the mutex up and takes it back as one hold, so never a relock.
// The re-take blocks while the mutexes taken after the waited one are still
// held: the reverse of their order, and reported as such (a thread that took
// the waited mutex and then blocked for the other would deadlock with it);
// mutexes taken before it make no new order.
TEST_F(lock_check_test, a_condition_wait_is_one_hold_whose_retake_is_checked_against_mutexes_taken_after_it)
{
    for (const bool other_first : {true, false}) {
        SCOPED_TRACE(other_first ? "other mutex outside" : "other mutex inside");
        const mutex_test::report_recorder whole;
        torqa::recursive_mutex r;
        torqa::mutex other;
        torqa::condition changed;
        bool flag = false;
        event waiting;
        DWORD waiter_id = 0;
        unsigned wait_line = 0;
        test_thread waiter([&] {
            waiter_id = GetCurrentThreadId();
            std::unique_ptr<torqa::mutex::holder> outside;
            if (other_first) {
                outside = std::make_unique<torqa::mutex::holder>(other);
            }
            torqa::recursive_mutex::holder h1(r);
            torqa::recursive_mutex::holder h2(r);
            torqa::recursive_mutex::holder h3(r);
            std::unique_ptr<torqa::mutex::holder> inside;
            if (!other_first) {
                inside = std::make_unique<torqa::mutex::holder>(other);
            }
            waiting.set();
            wait_line = __LINE__ + 1;
            changed.wait(h3, [&] { return flag; });
        });
        ASSERT_TRUE(waiting.wait());
        {
            torqa::recursive_mutex::holder h(r);
            flag = true;
            changed.notify_all();
        }
        EXPECT_TRUE(waiter.join());
        const std::vector<std::string> texts = whole.texts();
        if (other_first) {
            EXPECT_EQ(texts, std::vector<std::string>{});
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(first_line(texts[0]), inversion(waiter_id, &r, &other, {{&other, &r, waiter_id}}));
            // The re-take is placed at the wait that made it.
            const std::string retake = thread_named(waiter_id) + " takes " + named(&r) + " at " + __FILE__ + ":" +
                                       std::to_string(wait_line) + " (";
            EXPECT_NE(texts[0].find(retake), std::string::npos) << texts[0];
        }
        expect_no_report();
    }
}

// Past its bounds the record takes nothing more and reports nothing it
// cannot know; destroyed mutexes give their room back, and what stays is
// still found.
TEST_F(lock_check_test, past_its_bounds_the_record_stays_silent_and_recovers_the_room_of_destroyed_mutexes)
{
    const auto both = [](torqa::mutex& first, torqa::mutex& then) {
        return on_thread([&] {
            torqa::mutex::holder h1(first);
            torqa::mutex::holder h2(then);
        });
    };
    torqa::mutex hub;
    torqa::mutex x;
    torqa::mutex y;
    std::vector<std::unique_ptr<torqa::mutex>> many(6000);
    {
        // More mutexes are taken under the hub than the graph has room for.
        torqa::mutex::holder h(hub);
        for (auto& m : many) {
            m = std::make_unique<torqa::mutex>();
            torqa::mutex::holder inner(*m);
        }
    }
    both(x, y);
    both(y, x);
    // More mutexes are held at once than a thread's set has room for.
    {
        std::vector<std::unique_ptr<torqa::mutex::holder>> held;
        for (std::size_t i = 0; i < 50; ++i) {
            held.push_back(std::make_unique<torqa::mutex::holder>(*many[i]));
        }
        for (std::size_t i = 0; i < held.size(); i += 2) {
            held[i].reset();
        }
    }
    expect_no_report();

    many.clear();
    const DWORD first = both(x, y);
    const DWORD second = both(y, x);
    const DWORD under_hub = both(hub, x);
    const DWORD over_hub = both(x, hub);
    EXPECT_EQ(reports(), (std::vector<std::string>{inversion(second, &x, &y, {{&y, &x, first}}),
                                                   inversion(over_hub, &hub, &x, {{&x, &hub, under_hub}})}));
    // The thread's set still tells what it holds.
    m_recorder.clear();
    torqa::mutex::holder h(x);
    lock_access::lock(x);
    EXPECT_EQ(reports(), std::vector<std::string>{relock(GetCurrentThreadId(), &x)});
    lock_access::unlock(x);
}

// The set has room for 40: the 40th is still known, and its relock reported;
// the 41st is not, and stays silent.
TEST_F(lock_check_test, the_fortieth_held_mutex_is_checked_and_the_forty_first_is_not)
{
    for (const std::size_t count : {std::size_t(40), std::size_t(41)}) {
        SCOPED_TRACE(count);
        m_recorder.clear();
        std::vector<std::unique_ptr<torqa::mutex>> mutexes(count);
        std::vector<std::unique_ptr<torqa::mutex::holder>> held;
        for (auto& m : mutexes) {
            m = std::make_unique<torqa::mutex>();
            held.push_back(std::make_unique<torqa::mutex::holder>(*m));
        }
        torqa::mutex& last = *mutexes.back();
        lock_access::lock(last);
        lock_access::unlock(last);
        if (count == 40) {
            EXPECT_EQ(reports(), std::vector<std::string>{relock(GetCurrentThreadId(), &last)});
        } else {
            expect_no_report();
        }
    }
}

// An order first made by a try, which closes no cycle, is a blocking one once
// a blocking lock repeats it: the opposite blocking order is then reported.
TEST_F(lock_check_test, a_tried_order_repeated_by_a_blocking_lock_closes_a_cycle)
{
    torqa::timed_mutex a;
    torqa::timed_mutex b;
    on_thread([&] {
        torqa::timed_mutex::holder ha(a);
        torqa::timed_mutex::holder hb(b, torqa::no_wait);
        EXPECT_TRUE(hb);
    });
    const DWORD blocking = on_thread([&] {
        torqa::timed_mutex::holder ha(a);
        torqa::timed_mutex::holder hb(b);
    });
    expect_no_report();
    const DWORD reverse = on_thread([&] {
        torqa::timed_mutex::holder hb(b);
        torqa::timed_mutex::holder ha(a);
    });
    EXPECT_EQ(reports(), std::vector<std::string>{inversion(reverse, &a, &b, {{&b, &a, blocking}})});
}

// A thread_local destructor runs after the library has seen its thread end;
// a lock there goes unchecked rather than make a record that nothing frees.
struct late_lock {
    torqa::mutex* target = nullptr;
    ~late_lock()
    {
        if (target != nullptr) {
            torqa::mutex::holder h(*target);
        }
    }
};
thread_local late_lock late;

TEST_F(lock_check_test, a_lock_from_a_thread_local_destructor_leaves_no_record_behind)
{
    std::atomic<long> allocated{0};
    TORQA_HOOK(HeapAlloc)
    alloc("HeapAlloc", [&](HANDLE heap, DWORD flags, SIZE_T size) {
        ++allocated;
        return alloc.original()(heap, flags, size);
    });
    TORQA_HOOK(HeapFree)
    release("HeapFree", [&](HANDLE heap, DWORD flags, LPVOID p) {
        --allocated;
        return release.original()(heap, flags, p);
    });
    torqa::mutex m;
    for (int i = 0; i < 3; ++i) {
        on_thread([&] {
            late.target = &m;
            torqa::mutex::holder h(m);
        });
    }
    EXPECT_EQ(allocated.load(), 0);
    expect_no_report();
}

// A direct lock, a holder's and a std::unique_lock's each give the line that
// made them: here the relock's and the hold's lines.
TEST_F(lock_check_test, a_report_names_the_lines_of_direct_and_holder_locks)
{
    const mutex_test::report_recorder whole;
    torqa::timed_mutex m;
    const unsigned held_at = __LINE__ + 1;
    torqa::timed_mutex::holder h(m);
    const unsigned relocked_at = __LINE__ + 1;
    EXPECT_TRUE(m.try_lock_for(std::chrono::milliseconds(1)));
    m.unlock();
    ASSERT_EQ(whole.texts().size(), 1u);
    const std::string text = whole.texts()[0];
    const std::string self = thread_named(GetCurrentThreadId());
    for (const std::string& line :
         {self + " takes " + named(&m) + " at " + __FILE__ + ":" + std::to_string(relocked_at),
          self + " took " + named(&m) + " at " + __FILE__ + ":" + std::to_string(held_at)}) {
        EXPECT_NE(text.find("\n  " + line + " ("), std::string::npos) << line << "\n" << text;
    }
}

// The standard's lock tools over every kind, and lock_all, give a report the
// line of the caller's code, not the standard header's: an inversion taken
// through each names the line of the take and that of the std::lock_guard
// holding the other mutex. Each tool takes `a` (with `spare` where it takes
// two) on one line, whose number it returns.
template <class M> struct std_tool {
    const char* name;
    unsigned (*take)(M& a, M& spare);
};

template <class M> std::vector<std_tool<M>> std_tools()
{
    return {
        {"std::lock_guard", [](M& a, M&) { return (void)std::lock_guard(a), unsigned(__LINE__); }},
        {"std::unique_lock", [](M& a, M&) { return (void)std::unique_lock(a), unsigned(__LINE__); }},
        {"std::unique_lock::lock",
         [](M& a, M&) { return std::unique_lock(a, std::defer_lock).lock(), unsigned(__LINE__); }},
        {"std::scoped_lock of one", [](M& a, M&) { return (void)std::scoped_lock(a), unsigned(__LINE__); }},
        {"std::scoped_lock of two",
         [](M& a, M& spare) { return (void)std::scoped_lock(a, spare), unsigned(__LINE__); }},
        {"lock_all",
         [](M& a, M& spare) {
             typename M::holder x(a, std::defer_lock);
             typename M::holder y(spare, std::defer_lock);
             return torqa::lock_all(y, x), unsigned(__LINE__);
         }},
    };
}

template <class M> std::vector<std_tool<M>> shared_tools()
{
    return {
        {"std::shared_lock", [](M& a, M&) { return (void)std::shared_lock(a), unsigned(__LINE__); }},
        {"std::shared_lock::lock",
         [](M& a, M&) { return std::shared_lock(a, std::defer_lock).lock(), unsigned(__LINE__); }},
    };
}

using std_tool_kinds = ::testing::Types<torqa::mutex, torqa::try_mutex, torqa::timed_mutex, torqa::recursive_mutex,
                                        torqa::recursive_try_mutex, torqa::recursive_timed_mutex, torqa::shared_mutex,
                                        torqa::shared_timed_mutex>;
struct std_tool_kind_names {
    template <class M> static std::string GetName(int index)
    {
        return index == 6 ? "shared_mutex" : index == 7 ? "shared_timed_mutex" : mutex_test::kind_names::GetName<M>(0);
    }
};
template <class M> class through_std_tools : public lock_check_test {
};
TYPED_TEST_SUITE(through_std_tools, std_tool_kinds, std_tool_kind_names);

TYPED_TEST(through_std_tools, a_report_names_the_callers_lines)
{
    using M = TypeParam;
    std::vector<std_tool<M>> tools = std_tools<M>();
    if constexpr (std::is_same_v<M, torqa::shared_mutex> || std::is_same_v<M, torqa::shared_timed_mutex>) {
        for (const std_tool<M>& tool : shared_tools<M>()) {
            tools.push_back(tool);
        }
    }
    const std::string self = thread_named(GetCurrentThreadId());
    for (const std_tool<M>& tool : tools) {
        SCOPED_TRACE(tool.name);
        const mutex_test::report_recorder whole;
        M a;
        M b;
        M spare;
        {
            const typename M::holder ha(a);
            const typename M::holder hb(b);
        }
        const unsigned held_at = __LINE__ + 1;
        const std::lock_guard<M> hold(b);
        const unsigned taken_at = tool.take(a, spare);
        ASSERT_EQ(whole.texts().size(), 1u);
        const std::string text = whole.texts()[0];
        EXPECT_EQ(text.rfind("lock order inversion: ", 0), 0u) << text;
        for (const std::string& line :
             {self + " takes " + named(&a) + " at " + __FILE__ + ":" + std::to_string(taken_at),
              self + " took " + named(&b) + " at " + __FILE__ + ":" + std::to_string(held_at)}) {
            EXPECT_NE(text.find("\n  " + line + " ("), std::string::npos) << line << "\n" << text;
        }
    }
}

// The checks' own calls leave the thread's last error as it was, from the
// thread's first lock, which makes its record, to a destruction.
TEST_F(lock_check_test, locking_and_destroying_leave_the_last_error_alone)
{
    torqa::mutex a;
    on_thread([&] {
        SetLastError(1234);
        {
            torqa::mutex::holder ha(a);
            EXPECT_EQ(GetLastError(), 1234u);
            torqa::recursive_mutex b;
            torqa::recursive_mutex::holder hb(b);
            EXPECT_EQ(GetLastError(), 1234u);
            hb.unlock();
            EXPECT_EQ(GetLastError(), 1234u);
        }
        EXPECT_EQ(GetLastError(), 1234u);
    });
    expect_no_report();
}

// The start handshake and a group's list take part in the orders of the
// thread that creates and joins: never reported, in any order with a user's
// mutexes.
TEST_F(lock_check_test, the_librarys_own_locks_cause_no_report)
{
    torqa::mutex a;
    torqa::recursive_mutex b;
    torqa::thread_group group;
    {
        torqa::mutex::holder ha(a);
        group.create_thread([&] {
            torqa::recursive_mutex::holder hb(b);
            torqa::thread inner([&] { torqa::mutex::holder again(a); });
            inner.join();
        });
    }
    group.join_all();
    {
        torqa::recursive_mutex::holder hb(b);
        torqa::thread other([&] { torqa::recursive_mutex::holder again(b); });
        torqa::mutex::holder ha(a);
        torqa::thread third([] {});
        third.join();
        ha.unlock();
        hb.unlock();
        other.join();
    }
    expect_no_report();
}

// A mutex's own lock(), try_lock() and unlock(), as the standard's tools
// call them, are checked as a holder's are: a relock is reported, and so is
// an inversion between a std::lock_guard and a holder.
TEST_F(lock_check_test, direct_locks_are_checked_as_holders_are)
{
    torqa::mutex m;
    m.lock();
    m.lock();
    EXPECT_TRUE(m.try_lock());
    EXPECT_EQ(reports(),
              (std::vector<std::string>{relock(GetCurrentThreadId(), &m), relock(GetCurrentThreadId(), &m)}));
    m.unlock();
    m.unlock();
    m.unlock();
    m_recorder.clear();

    torqa::mutex a;
    torqa::timed_mutex b;
    const DWORD first = on_thread([&] {
        const std::lock_guard<torqa::mutex> ga(a);
        const torqa::timed_mutex::holder hb(b);
    });
    expect_no_report();
    const DWORD second = on_thread([&] {
        const torqa::timed_mutex::holder hb(b);
        const std::lock_guard<torqa::mutex> ga(a);
    });
    EXPECT_EQ(reports(), std::vector<std::string>{inversion(second, &a, &b, {{&b, &a, first}})});
}

// The critical-section kinds' try_lock is a try: never an inversion, and
// what it takes is held like any other lock.
TEST_F(lock_check_test, a_direct_try_lock_of_a_critical_section_kind_backs_off_silently_and_holds)
{
    torqa::mutex a;
    torqa::recursive_mutex b;
    on_thread([&] {
        const std::lock_guard<torqa::mutex> ga(a);
        const std::lock_guard<torqa::recursive_mutex> gb(b);
    });
    on_thread([&] {
        const std::lock_guard<torqa::recursive_mutex> gb(b);
        EXPECT_TRUE(a.try_lock());
        a.unlock();
        EXPECT_TRUE(b.try_lock());
        b.unlock();
    });
    expect_no_report();
    mutex_storage<torqa::mutex> storage;
    torqa::mutex& doomed = storage.build();
    ASSERT_TRUE(doomed.try_lock());
    storage.destroy();
    EXPECT_EQ(reports(), std::vector<std::string>{destroyed_held(&doomed, GetCurrentThreadId())});
}

// A thread's name, given before its first lock, is shown in another
// thread's report once the thread has ended.
TEST_F(lock_check_test, a_thread_named_before_its_first_lock_keeps_its_name_in_another_threads_report)
{
    torqa::mutex a;
    torqa::mutex b;
    bool named_it = false;
    const DWORD early = on_thread([&] {
        named_it = torqa::this_thread::set_name("early");
        torqa::mutex::holder ha(a);
        torqa::mutex::holder hb(b);
    });
    ASSERT_TRUE(named_it);
    const DWORD second = on_thread([&] {
        torqa::mutex::holder hb(b);
        torqa::mutex::holder ha(a);
    });
    EXPECT_EQ(reports(), std::vector<std::string>{inversion(second, &a, &b, {{&b, &a, early}}) + " \"early\""});
}

// A named thread that never locks gives its name up when it ends: a later
// thread with its id is not reported under it. Ids come back once enough
// threads have ended, but the tests running beside this one share Wine's ids,
// so any one id may be long in coming: every thread that does not meet an id
// named before names itself, until one does.
TEST_F(lock_check_test, a_later_thread_with_the_id_of_a_named_one_that_never_locked_is_not_named_after_it)
{
    torqa::mutex a;
    torqa::mutex b;
    std::set<DWORD> named;
    bool named_all = true;
    DWORD reuser = 0;
    for (int i = 0; i < 2000 && reuser == 0; ++i) {
        on_thread([&] {
            const DWORD self = GetCurrentThreadId();
            if (named.count(self) != 0) {
                reuser = self;
                torqa::mutex::holder ha(a);
                torqa::mutex::holder hb(b);
            } else {
                named_all = torqa::this_thread::set_name("gone") && named_all;
                named.insert(self);
            }
        });
    }
    ASSERT_TRUE(named_all);
    ASSERT_NE(reuser, 0u) << "no thread had the id of one named before it, in " << named.size() << " threads";
    const DWORD second = on_thread([&] {
        torqa::mutex::holder hb(b);
        torqa::mutex::holder ha(a);
    });
    EXPECT_EQ(reports(), std::vector<std::string>{inversion(second, &a, &b, {{&b, &a, reuser}})});
}

// A live thread's name stays however many other threads are named after it.
TEST_F(lock_check_test, a_live_threads_name_outlasts_the_names_of_many_others)
{
    mutex_storage<torqa::mutex> storage;
    torqa::mutex& m = storage.build();
    event holding;
    event go_on;
    DWORD keeper_id = 0;
    test_thread keeper([&] {
        keeper_id = GetCurrentThreadId();
        EXPECT_TRUE(torqa::this_thread::set_name("keeper"));
        lock_access::lock(m);
        holding.set();
        go_on.wait();
    });
    ASSERT_TRUE(holding.wait());
    for (int i = 0; i < 300; ++i) {
        on_thread([] { EXPECT_TRUE(torqa::this_thread::set_name("passing")); });
    }
    storage.destroy();
    go_on.set();
    EXPECT_TRUE(keeper.join());
    EXPECT_EQ(reports(), std::vector<std::string>{destroyed_held(&m, keeper_id) + " \"keeper\""});
}

// A handler whose own lock is reported is not called again from inside
// itself: that report is logged, and the operation goes on.
TEST_F(lock_check_test, a_report_made_inside_the_handler_is_not_handed_to_it_again)
{
    static torqa::mutex* handlers_own = nullptr;
    static std::atomic<int> calls{0};
    torqa::mutex own;
    handlers_own = &own;
    calls = 0;
    const torqa::lock_check_handler before = torqa::set_lock_check_handler([](torqa::lock_check_kind, const char*) {
        if (++calls < 3) {
            const torqa::mutex::holder h(*handlers_own);
        }
        return true;
    });
    {
        // The handler's mutex is held when the report is made: its lock in
        // the handler is a relock.
        const torqa::mutex::holder outer(own);
        torqa::mutex m;
        const torqa::mutex::holder hm(m);
        lock_access::lock(m);
        lock_access::unlock(m);
    }
    torqa::set_lock_check_handler(before);
    EXPECT_EQ(calls.load(), 1);
    expect_no_report();
}

} // namespace

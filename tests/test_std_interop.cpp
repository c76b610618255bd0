// The standard's names over torqa: every mutex kind under std::lock_guard,
// std::unique_lock with each tag, std::try_lock and
// std::condition_variable_any; holders in std::unique_lock's shape; condition
// waits through a std::unique_lock; try_lock of the critical-section kinds;
// thread::detach and swap, this_thread; once_flag; exit hooks of any
// callable. (std::scoped_lock and std::lock over mixed kinds are in
// test_lock_interop.cpp, the direct members under the lock checks in
// test_lock_check.cpp.)
#include <torqa/condition.hpp>
#include <torqa/exit_hooks.hpp>
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/once.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mutex_test::all_kinds;
using mutex_test::another_thread_gets;
using mutex_test::event;
using mutex_test::owning_thread;
using mutex_test::test_thread;
using mutex_test::traits;

// The requirements, checked where the compiler sees them: every kind is
// Lockable, the timed kinds TimedLockable, with any clock.
template <class M>
constexpr bool lockable = std::is_same_v<decltype(std::declval<M&>().lock()), void>&& std::is_same_v<
    decltype(std::declval<M&>().unlock()), void>&& std::is_same_v<decltype(std::declval<M&>().try_lock()), bool>;
static_assert(lockable<torqa::mutex> && lockable<torqa::try_mutex> && lockable<torqa::timed_mutex>);
static_assert(lockable<torqa::recursive_mutex> && lockable<torqa::recursive_try_mutex> &&
              lockable<torqa::recursive_timed_mutex>);
static_assert(std::is_same_v<decltype(std::declval<torqa::timed_mutex&>().try_lock_for(1ms)), bool>);
static_assert(std::is_same_v<
              decltype(std::declval<torqa::recursive_timed_mutex&>().try_lock_until(std::chrono::system_clock::now())),
              bool>);
// Every holder is Lockable and has the tag constructors.
static_assert(lockable<torqa::mutex::holder> && lockable<torqa::recursive_mutex::holder>);
static_assert(std::is_nothrow_constructible_v<torqa::mutex::holder, torqa::mutex&, std::defer_lock_t>);
static_assert(std::is_nothrow_constructible_v<torqa::timed_mutex::holder, torqa::timed_mutex&, std::adopt_lock_t>);
static_assert(
    std::is_constructible_v<torqa::recursive_try_mutex::holder, torqa::recursive_try_mutex&, std::try_to_lock_t>);
static_assert(std::is_same_v<decltype(std::declval<torqa::mutex::holder&>().release()), torqa::mutex*>);
static_assert(noexcept(swap(std::declval<torqa::timed_mutex::holder&>(), std::declval<torqa::timed_mutex::holder&>())));
// once_flag neither copies nor moves; it is ready at compile time.
static_assert(!std::is_copy_constructible_v<torqa::once_flag> && !std::is_copy_assignable_v<torqa::once_flag> &&
              !std::is_move_constructible_v<torqa::once_flag>);
static_assert(std::is_trivially_destructible_v<torqa::once_flag>);
static_assert(noexcept(torqa::swap(std::declval<torqa::thread&>(), std::declval<torqa::thread&>())));

// A namespace-scope once_flag that the compiler must initialise as a
// constant: a constructor that is not constexpr fails the build here.
#if defined(__clang__)
[[clang::require_constant_initialization]] torqa::once_flag constant_flag;
#else
__constinit torqa::once_flag constant_flag;
#endif

template <class M> class std_interop_kind : public ::testing::Test {
};
TYPED_TEST_SUITE(std_interop_kind, all_kinds, mutex_test::kind_names);

// Each of the standard's ways to hold a lock, over the mutex directly: held
// while the std object owns it, free once it is gone.
TYPED_TEST(std_interop_kind, std_lock_guard_and_unique_lock_with_each_tag_hold_it_directly)
{
    TypeParam m;
    {
        const std::lock_guard<TypeParam> guard(m);
        EXPECT_FALSE(another_thread_gets(m));
    }
    EXPECT_TRUE(another_thread_gets(m));

    struct way {
        const char* name;
        std::function<std::unique_lock<TypeParam>()> make;
        bool owns;
    };
    const way ways[] = {
        {"plain", [&] { return std::unique_lock<TypeParam>(m); }, true},
        {"defer_lock", [&] { return std::unique_lock<TypeParam>(m, std::defer_lock); }, false},
        {"try_to_lock", [&] { return std::unique_lock<TypeParam>(m, std::try_to_lock); }, true},
        {"adopt_lock",
         [&] {
             m.lock();
             return std::unique_lock<TypeParam>(m, std::adopt_lock);
         },
         true},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        {
            std::unique_lock<TypeParam> u = w.make();
            EXPECT_EQ(u.owns_lock(), w.owns);
            EXPECT_EQ(another_thread_gets(m), !w.owns);
            if (!w.owns) {
                u.lock();
                EXPECT_FALSE(another_thread_gets(m));
            }
        }
        EXPECT_TRUE(another_thread_gets(m));
    }

    // try_to_lock gives up while another thread holds it.
    owning_thread<TypeParam> owner(m);
    ASSERT_TRUE(owner.holding());
    std::unique_lock<TypeParam> refused(m, std::try_to_lock);
    EXPECT_FALSE(refused.owns_lock());
    EXPECT_TRUE(owner.join());
    EXPECT_TRUE(refused.try_lock());
}

// std::try_lock tries each in turn, and reports the first that is busy.
TYPED_TEST(std_interop_kind, std_try_lock_takes_all_or_names_the_busy_one)
{
    TypeParam a;
    TypeParam b;
    EXPECT_EQ(std::try_lock(a, b), -1);
    EXPECT_FALSE(another_thread_gets(a));
    EXPECT_FALSE(another_thread_gets(b));
    a.unlock();
    b.unlock();

    owning_thread<TypeParam> owner(b);
    ASSERT_TRUE(owner.holding());
    EXPECT_EQ(std::try_lock(a, b), 1);
    // `a` was given back.
    EXPECT_TRUE(another_thread_gets(a));
}

// The holder's std shape: owns_lock, try_lock, release, adopt, swap.
TYPED_TEST(std_interop_kind, a_holder_tries_releases_adopts_and_swaps_like_a_unique_lock)
{
    using holder = typename TypeParam::holder;
    TypeParam m;
    TypeParam other;
    holder tried(m, std::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
    EXPECT_TRUE(tried);
    holder deferred(other, std::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(another_thread_gets(other));

    swap(tried, deferred);
    EXPECT_FALSE(tried.owns_lock());
    EXPECT_EQ(tried.mutex(), &other);
    EXPECT_TRUE(deferred.owns_lock());
    EXPECT_EQ(deferred.mutex(), &m);
    tried.swap(deferred);
    EXPECT_EQ(tried.mutex(), &m);
    EXPECT_TRUE(tried.owns_lock());

    // Released: still held by this thread, and the holder lets it be.
    EXPECT_EQ(tried.release(), &m);
    EXPECT_FALSE(tried.owns_lock());
    EXPECT_THROW(tried.unlock(), torqa::lock_error);
    EXPECT_FALSE(another_thread_gets(m));
    {
        const holder adopted(m, std::adopt_lock);
        EXPECT_TRUE(adopted.owns_lock());
    }
    EXPECT_TRUE(another_thread_gets(m));

    // The plain holder's try_lock, for std::lock over any holders.
    EXPECT_TRUE(tried.try_lock());
    EXPECT_THROW(tried.try_lock(), torqa::lock_error);
    tried.unlock();
    owning_thread<TypeParam> owner(m);
    ASSERT_TRUE(owner.holding());
    EXPECT_FALSE(tried.try_lock());
    EXPECT_FALSE(tried.owns_lock());
    EXPECT_TRUE(owner.join());

    // So std::lock and std::scoped_lock take holders of every kind.
    holder a(m, std::defer_lock);
    holder b(other, std::defer_lock);
    std::lock(b, a);
    EXPECT_TRUE(a.owns_lock() && b.owns_lock());
    a.unlock();
    b.unlock();
    {
        const std::scoped_lock both(a, b);
        EXPECT_FALSE(another_thread_gets(m) || another_thread_gets(other));
    }
    EXPECT_FALSE(a.owns_lock() || b.owns_lock());
    EXPECT_TRUE(another_thread_gets(m) && another_thread_gets(other));
}

// std::condition_variable_any over the mutex itself.
TYPED_TEST(std_interop_kind, std_condition_variable_any_waits_on_it_directly)
{
    TypeParam m;
    std::condition_variable_any cond;
    bool ready = false;
    test_thread notifier([&] {
        const std::lock_guard<TypeParam> guard(m);
        ready = true;
        cond.notify_all();
    });
    std::unique_lock<TypeParam> u(m);
    EXPECT_TRUE(cond.wait_for(u, 30s, [&] { return ready; }));
    EXPECT_TRUE(u.owns_lock());
    u.unlock();
    EXPECT_TRUE(notifier.join());
}

// torqa's condition through a std::unique_lock: the wait releases every
// level (the notifier could not take the mutex otherwise) and restores
// them all; a lock that does not own its mutex is refused.
TYPED_TEST(std_interop_kind, condition_waits_through_a_std_unique_lock_at_the_holders_depth)
{
    TypeParam m;
    torqa::condition cond;
    bool ready = false;
    // Two levels under holders and one under the unique_lock: depth 3 for
    // the recursive kinds, one level for the others.
    std::optional<typename TypeParam::holder> outer;
    std::optional<typename TypeParam::holder> middle;
    if constexpr (traits<TypeParam>::recursive) {
        outer.emplace(m);
        middle.emplace(m);
    }
    std::unique_lock<TypeParam> u(m);
    test_thread notifier([&] {
        const std::lock_guard<TypeParam> guard(m);
        ready = true;
        cond.notify_all();
    });
    EXPECT_TRUE(cond.wait_for(u, 30s, [&] { return ready; }));
    EXPECT_TRUE(u.owns_lock());
    EXPECT_TRUE(notifier.join());

    ready = false;
    EXPECT_FALSE(cond.wait_for(u, 1ms, [&] { return ready; }));
    EXPECT_EQ(cond.wait_until(u, std::chrono::steady_clock::now()), std::cv_status::timeout);
    EXPECT_FALSE(cond.timed_wait(u, torqa_test::from_now(-1000)));

    // Every level is back: the last one frees it.
    u.unlock();
    if constexpr (traits<TypeParam>::recursive) {
        EXPECT_FALSE(another_thread_gets(m));
        middle.reset();
        EXPECT_FALSE(another_thread_gets(m));
        outer.reset();
    }
    EXPECT_TRUE(another_thread_gets(m));

    // Not owned: lock_error, and nothing waits.
    EXPECT_THROW(cond.wait(u), torqa::lock_error);
    EXPECT_THROW(cond.wait_for(u, 1ms, [] { return false; }), torqa::lock_error);
    EXPECT_THROW(cond.timed_wait(u, torqa_test::from_now(-1000)), torqa::lock_error);
}

// The critical-section kinds can be tried now: busy while another thread
// holds them; the recursive one nests for the thread that holds it.
TEST(std_interop, try_lock_of_the_critical_section_kinds_fails_only_while_another_thread_holds_them)
{
    torqa::mutex m;
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(another_thread_gets(m));
    m.unlock();
    {
        owning_thread<torqa::mutex> owner(m);
        ASSERT_TRUE(owner.holding());
        EXPECT_FALSE(m.try_lock());
        EXPECT_TRUE(owner.join());
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();

    torqa::recursive_mutex r;
    {
        owning_thread<torqa::recursive_mutex> owner(r);
        ASSERT_TRUE(owner.holding());
        EXPECT_FALSE(r.try_lock());
        EXPECT_TRUE(owner.join());
    }
    EXPECT_TRUE(r.try_lock());
    EXPECT_TRUE(r.try_lock());
    // Two levels: one release leaves it held.
    r.unlock();
    EXPECT_FALSE(another_thread_gets(r));
    r.unlock();
    EXPECT_TRUE(another_thread_gets(r));
}

// The timed kinds' direct timed locks: never false before the deadline.
// native_handle() is the OS object that holds the lock: a critical section
// that names its owner while held, or a kernel mutex that another thread
// cannot have meanwhile.
TYPED_TEST(std_interop_kind, native_handle_is_the_os_object_that_holds_the_lock)
{
    TypeParam m;
    const typename TypeParam::native_handle_type handle = m.native_handle();
    ASSERT_NE(handle, nullptr);
    // Whether another thread gets the object itself; it gives it back at once.
    const auto another_thread_has_it = [handle] {
        DWORD seen = WAIT_FAILED;
        mutex_test::on_other_thread([&] {
            if constexpr (std::is_same_v<typename TypeParam::native_handle_type, void*>) {
                seen = WaitForSingleObject(handle, 0);
                if (seen == WAIT_OBJECT_0) {
                    ReleaseMutex(handle);
                }
            } else {
                seen = TryEnterCriticalSection(handle) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                if (seen == WAIT_OBJECT_0) {
                    LeaveCriticalSection(handle);
                }
            }
        });
        return seen == WAIT_OBJECT_0;
    };
    m.lock();
    EXPECT_FALSE(another_thread_has_it());
    if constexpr (!std::is_same_v<typename TypeParam::native_handle_type, void*>) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(handle->OwningThread), GetCurrentThreadId());
    }
    m.unlock();
    EXPECT_TRUE(another_thread_has_it());
}

// The shared holder has the standard's tag constructors, release() and
// swap(), as the exclusive holders do; another thread's try of the
// exclusive lock shows whether the mutex is held shared.
TEST(std_interop, the_shared_holder_defers_tries_adopts_releases_and_swaps)
{
    torqa::shared_timed_mutex m;
    torqa::shared_timed_mutex::shared_holder deferred(m, std::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(mutex_test::another_thread_gets(m));
    {
        torqa::shared_timed_mutex::shared_holder tried(m, std::try_to_lock);
        EXPECT_TRUE(tried.owns_lock());
        EXPECT_EQ(tried.release(), &m);
        EXPECT_FALSE(tried.owns_lock());
        EXPECT_EQ(tried.mutex(), &m);
    }
    // Released by nobody: the hold goes on until a holder adopts it.
    EXPECT_FALSE(mutex_test::another_thread_gets(m));
    {
        torqa::shared_timed_mutex::shared_holder adopted(m, std::adopt_lock);
        EXPECT_TRUE(adopted.owns_lock());
        swap(adopted, deferred);
        EXPECT_FALSE(adopted.owns_lock());
        EXPECT_TRUE(deferred.owns_lock());
    }
    EXPECT_FALSE(mutex_test::another_thread_gets(m));
    deferred.swap(deferred);
    deferred.unlock();
    EXPECT_TRUE(mutex_test::another_thread_gets(m));
    // A try while a writer holds it fails and holds nothing.
    mutex_test::owning_thread<torqa::shared_timed_mutex> writer(m);
    ASSERT_TRUE(writer.holding());
    const torqa::shared_timed_mutex::shared_holder refused(m, std::try_to_lock);
    EXPECT_FALSE(refused.owns_lock());
    EXPECT_TRUE(writer.join());
}

} // namespace

// Every object of this namespace refuses the built-in unary &, as a type with
// its own operator& does: the holders take a mutex's address, and their own,
// with std::addressof, as std::unique_lock and std::shared_lock do.
namespace adl_address {
template <class T> void operator&(const T&) = delete;
struct timed_kind : torqa::timed_mutex {};
struct shared_kind : torqa::shared_timed_mutex {};
} // namespace adl_address

namespace {

TEST(std_interop, holders_take_addresses_with_addressof)
{
    adl_address::timed_kind m;
    torqa::timed_lock_holder<adl_address::timed_kind> a(m);
    torqa::timed_lock_holder<adl_address::timed_kind> b(m, std::defer_lock);
    EXPECT_TRUE(a.mutex() == std::addressof(m));
    b = std::move(a);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_FALSE(a.owns_lock());
    b.unlock();
    EXPECT_TRUE(b.lock_for(std::chrono::milliseconds(1)));
    adl_address::shared_kind s;
    torqa::shared_lock_holder<adl_address::shared_kind> r(s);
    torqa::shared_lock_holder<adl_address::shared_kind> q(s, std::defer_lock);
    q = std::move(r);
    EXPECT_TRUE(q.owns_lock());
    EXPECT_TRUE(q.mutex() == std::addressof(s));
}

TEST(std_interop, direct_timed_locks_give_up_no_earlier_than_their_deadline)
{
    torqa::timed_mutex t;
    torqa::recursive_timed_mutex rt;
    owning_thread<torqa::timed_mutex> owner(t);
    owning_thread<torqa::recursive_timed_mutex> recursive_owner(rt);
    ASSERT_TRUE(owner.holding());
    ASSERT_TRUE(recursive_owner.holding());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.try_lock_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    const auto deadline = std::chrono::system_clock::now() + 30ms;
    EXPECT_FALSE(rt.try_lock_until(deadline));
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
    EXPECT_FALSE(t.try_lock_until(torqa_test::from_now(-1000)));
    EXPECT_TRUE(owner.join());
    EXPECT_TRUE(recursive_owner.join());
    EXPECT_TRUE(t.try_lock_for(30s));
    EXPECT_TRUE(rt.try_lock_until(std::chrono::steady_clock::now() - 1s));
    t.unlock();
    rt.unlock();
}

TEST(std_interop_thread, detach_lets_the_thread_run_on_and_the_object_describes_none)
{
    event go;
    event finished;
    torqa::thread t([&] {
        go.wait();
        finished.set();
    });
    ASSERT_TRUE(t.joinable());
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), torqa::thread::id());
    EXPECT_EQ(t.native_handle(), nullptr);
    go.set();
    EXPECT_TRUE(finished.wait());
}

// As the header says: on an object that is not joinable, nothing changes.
TEST(std_interop_thread, detach_of_a_thread_that_is_not_joinable_changes_nothing)
{
    torqa::thread self;
    self.detach();
    EXPECT_EQ(self.get_id(), torqa::this_thread::get_id());
    EXPECT_FALSE(self.joinable());

    torqa::thread joined([] {});
    joined.join();
    const torqa::thread::id after_join = joined.get_id();
    joined.detach();
    EXPECT_EQ(joined.get_id(), after_join);
    EXPECT_FALSE(joined.joinable());

    torqa::thread moved([] {});
    torqa::thread target(std::move(moved));
    moved.detach();
    EXPECT_EQ(moved.get_id(), torqa::thread::id());
    target.detach();
    target.detach();
    EXPECT_FALSE(target.joinable());
}

TEST(std_interop_thread, swap_exchanges_what_two_objects_describe)
{
    event go;
    torqa::thread a([&] { go.wait(); });
    torqa::thread b;
    const torqa::thread::id first = a.get_id();
    swap(a, b);
    EXPECT_EQ(b.get_id(), first);
    EXPECT_TRUE(b.joinable());
    EXPECT_EQ(a.get_id(), torqa::this_thread::get_id());
    EXPECT_FALSE(a.joinable());
    a.swap(b);
    EXPECT_EQ(a.get_id(), first);
    go.set();
    a.join();
    EXPECT_FALSE(a.joinable());
}

TEST(std_interop_thread, this_thread_sleeps_no_shorter_than_asked)
{
    const auto start = std::chrono::steady_clock::now();
    torqa::this_thread::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    const auto deadline = std::chrono::system_clock::now() + 20ms;
    torqa::this_thread::sleep_until(deadline);
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
    const auto steady_deadline = std::chrono::steady_clock::now() + 10ms;
    torqa::this_thread::sleep_until(steady_deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), steady_deadline);
    torqa::this_thread::yield();
}

TEST(std_interop_once, a_once_flag_runs_one_of_16_racing_callers_and_all_see_what_it_did)
{
    static torqa::once_flag flag;
    std::atomic<int> runs{0};
    std::atomic<int> arrived{0};
    int value = 0;
    std::vector<int> seen(16, -1);
    std::vector<std::unique_ptr<test_thread>> callers;
    for (int i = 0; i < 16; ++i) {
        callers.push_back(std::make_unique<test_thread>([&, i] {
            ++arrived;
            while (arrived.load() < 16) {
                torqa::this_thread::yield();
            }
            torqa::call_once(
                flag,
                [&](int v) {
                    ++runs;
                    Sleep(5);
                    value = v;
                },
                42);
            seen[i] = value;
        }));
    }
    for (auto& c : callers) {
        EXPECT_TRUE(c->join());
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen, std::vector<int>(16, 42));
}

int constant_runs = 0;
void count_constant_run()
{
    ++constant_runs;
}

TEST(std_interop_once, a_throwing_routine_leaves_the_flag_retryable_and_both_forms_share_it)
{
    torqa::once_flag flag;
    int attempts = 0;
    EXPECT_THROW(torqa::call_once(flag,
                                  [&] {
                                      ++attempts;
                                      throw std::runtime_error("not yet");
                                  }),
                 std::runtime_error);
    torqa::call_once(flag, [&] { ++attempts; });
    torqa::call_once(flag, [&] { ++attempts; });
    EXPECT_EQ(attempts, 2);

    // The routine form on the constant-initialised flag, then the callable
    // form on the same flag: one run.
    torqa::call_once(&count_constant_run, constant_flag);
    torqa::call_once(constant_flag, [] { ++constant_runs; });
    torqa::call_once(&count_constant_run, constant_flag);
    EXPECT_EQ(constant_runs, 1);
}

// The completed path stays in the caller: once done, no form calls into
// torqa.dll, whose exported call_once is patched in this program's imports.
long library_calls = 0;
void nothing_to_run() {}
void library_call_once(void (*)(), std::int32_t&)
{
    ++library_calls;
}

TEST(std_interop_once, the_completed_path_makes_no_call_into_the_library)
{
    torqa::once_flag flag;
    std::int32_t word = 0;
    std::int32_t routine_word = 0;
    torqa::call_once(flag, [] {});
    torqa::call_once(word, [] {});
    torqa::call_once(&nothing_to_run, routine_word);
    const torqa_test::import_patch patch("_ZN5torqa9call_onceEPFvvERi", reinterpret_cast<void*>(&library_call_once),
                                         "test_std_interop.exe");
    // Every form, once its flag is set.
    torqa::call_once(flag, [] { ADD_FAILURE() << "ran again"; });
    torqa::call_once(&nothing_to_run, flag);
    torqa::call_once(word, [] { ADD_FAILURE() << "ran again"; });
    torqa::call_once(&nothing_to_run, routine_word);
    EXPECT_EQ(library_calls, 0);
    // Not completed: each form calls the library (the replacement here).
    torqa::once_flag fresh;
    std::int32_t fresh_word = 0;
    torqa::call_once(fresh, [] {});
    torqa::call_once(&nothing_to_run, fresh_word);
    EXPECT_EQ(library_calls, 2);
}

// Exit hooks of any callable share one newest-first order with plain ones.
std::vector<int> ran;
template <int Id> void logged()
{
    ran.push_back(Id);
}

TEST(std_interop_exit_hooks, callables_run_newest_first_with_plain_functions_and_are_destroyed)
{
    ran.clear();
    const auto token = std::make_shared<int>(0);
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        EXPECT_EQ(torqa::on_thread_exit(&logged<1>), 0);
        EXPECT_EQ(torqa::on_thread_exit([token] { ran.push_back(2); }), 0);
        auto owned = std::make_unique<int>(3);
        EXPECT_EQ(torqa::on_thread_exit([p = std::move(owned)] { ran.push_back(*p); }), 0);
        EXPECT_EQ(on_thread_exit(&logged<4>), 0);
        // A callable registered while they run is never called, but is
        // destroyed.
        EXPECT_EQ(torqa::on_thread_exit([token] {
                      EXPECT_EQ(torqa::on_thread_exit([token] { ran.push_back(99); }), 0);
                      ran.push_back(5);
                  }),
                  0);
        EXPECT_EQ(token.use_count(), 3);
        EXPECT_TRUE(ran.empty());
    }));
    EXPECT_EQ(ran, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(token.use_count(), 1);
}

TEST(std_interop_exit_hooks, a_callable_that_cannot_be_registered_returns_minus_1_and_is_destroyed)
{
    ran.clear();
    const auto token = std::make_shared<int>(0);
    const torqa_test::allocation_failure no_memory;
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        EXPECT_EQ(torqa::on_thread_exit([token] { ran.push_back(1); }), -1);
        // The copy went with the failure.
        EXPECT_EQ(token.use_count(), 1);
    }));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace

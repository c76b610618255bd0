// Holders under the standard's lock requirements: std::lock, std::scoped_lock,
// std::unique_lock and std::condition_variable_any over holders, torqa's
// lock_all for every kind, and holders that move.
#include <torqa/condition.hpp>
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "mutex_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mutex_test::free_for_another;
using mutex_test::held_until;
using mutex_test::test_thread;

// The requirements, checked where the compiler sees them.
template <class H>
constexpr bool basic_lockable = std::is_same_v<decltype(std::declval<H&>().lock()), void>&&
    std::is_same_v<decltype(std::declval<H&>().unlock()), void>;
static_assert(basic_lockable<torqa::mutex::holder> && basic_lockable<torqa::recursive_mutex::holder>);
static_assert(std::is_same_v<decltype(std::declval<torqa::try_mutex::holder&>().try_lock()), bool>);
static_assert(std::is_same_v<decltype(std::declval<torqa::timed_mutex::holder&>().try_lock_for(1ms)), bool>);
static_assert(std::is_same_v<decltype(std::declval<torqa::recursive_timed_mutex::holder&>().try_lock_until(
                                 std::chrono::steady_clock::now())),
                             bool>);
// A holder's second argument is a bool, no_wait or a deadline, never a number.
static_assert(!std::is_constructible_v<torqa::mutex::holder, torqa::mutex&, int>);
static_assert(!std::is_constructible_v<torqa::try_mutex::holder, torqa::try_mutex&, long>);
static_assert(!std::is_constructible_v<torqa::timed_mutex::holder, torqa::timed_mutex&, double>);
static_assert(!std::is_constructible_v<torqa::recursive_timed_mutex::holder, torqa::recursive_timed_mutex&, void*>);
static_assert(std::is_constructible_v<torqa::timed_mutex::holder, torqa::timed_mutex&, bool>);
static_assert(std::is_constructible_v<torqa::timed_mutex::holder, torqa::timed_mutex&, torqa::no_wait_t>);
static_assert(std::is_constructible_v<torqa::timed_mutex::holder, torqa::timed_mutex&, std::chrono::milliseconds>);
// Holders move, and do not copy.
static_assert(std::is_nothrow_move_constructible_v<torqa::timed_mutex::holder> &&
              std::is_nothrow_move_assignable_v<torqa::timed_mutex::holder>);
static_assert(!std::is_copy_constructible_v<torqa::mutex::holder> && !std::is_copy_assignable_v<torqa::mutex::holder>);

// Threads that each take the mutexes of `locks` together many times, in
// orders that would deadlock nested holders, and count under them.
constexpr int rounds = 300;

void run_contending(int threads, const std::function<void(int thread, int round)>& locked_round)
{
    std::vector<std::unique_ptr<test_thread>> running;
    for (int t = 0; t < threads; ++t) {
        running.push_back(std::make_unique<test_thread>([&locked_round, t] {
            for (int r = 0; r < rounds; ++r) {
                locked_round(t, r);
            }
        }));
    }
    for (auto& t : running) {
        EXPECT_TRUE(t->join());
    }
}

TEST(lock_interop, std_lock_takes_two_and_three_holders_in_any_order_under_contention)
{
    torqa::try_mutex a;
    torqa::timed_mutex b;
    torqa::recursive_timed_mutex c;
    int two = 0;
    int three = 0;
    run_contending(4, [&](int thread, int round) {
        torqa::try_mutex::holder ha(a, false);
        torqa::timed_mutex::holder hb(b, false);
        torqa::recursive_timed_mutex::holder hc(c, false);
        if (round % 2 == 0) {
            thread % 2 == 0 ? std::lock(ha, hb) : std::lock(hb, ha);
            ++two;
        } else {
            thread % 2 == 0 ? std::lock(ha, hb, hc) : std::lock(hc, hb, ha);
            ++three;
        }
    });
    EXPECT_EQ(two, 4 * rounds / 2);
    EXPECT_EQ(three, 4 * rounds / 2);
}

TEST(lock_interop, scoped_lock_and_unique_lock_with_defer_lock_work_over_holders)
{
    torqa::timed_mutex a;
    torqa::recursive_try_mutex b;
    int count = 0;
    run_contending(3, [&](int thread, int) {
        torqa::timed_mutex::holder ha(a, false);
        torqa::recursive_try_mutex::holder hb(b, false);
        if (thread == 0) {
            std::scoped_lock both(hb, ha);
            ++count;
        } else {
            std::unique_lock<torqa::timed_mutex::holder> ua(ha, std::defer_lock);
            std::unique_lock<torqa::recursive_try_mutex::holder> ub(hb, std::defer_lock);
            std::lock(ua, ub);
            ++count;
        }
    });
    EXPECT_EQ(count, 3 * rounds);

    // A timed unique_lock over a holder that another thread keeps busy.
    mutex_test::owning_thread<torqa::timed_mutex> owner(a);
    ASSERT_TRUE(owner.holding());
    torqa::timed_mutex::holder ha(a, false);
    std::unique_lock<torqa::timed_mutex::holder> timed(ha, std::defer_lock);
    EXPECT_FALSE(timed.try_lock_for(10ms));
    EXPECT_FALSE(ha);
    owner.release();
    EXPECT_TRUE(timed.try_lock_for(30s));
    EXPECT_TRUE(ha);
}

TEST(lock_interop, condition_variable_any_waits_through_a_holder)
{
    torqa::mutex m;
    std::condition_variable_any cond;
    bool ready = false;
    test_thread notifier([&] {
        torqa::mutex::holder h(m);
        ready = true;
        cond.notify_all();
    });
    torqa::mutex::holder h(m);
    EXPECT_TRUE(cond.wait_for(h, 30s, [&] { return ready; }));
    EXPECT_TRUE(h);
    h.unlock();
    EXPECT_TRUE(notifier.join());
}

TEST(lock_interop, lock_all_takes_blocking_only_kinds_in_every_order_without_deadlock)
{
    // Nested holders taken in these six orders would deadlock within a few
    // rounds; lock_all takes them in one order whichever way they are named.
    // In a debug build the lock checks would also report any two threads
    // whose lock_all took the mutexes in different orders.
    torqa::mutex a;
    torqa::recursive_mutex b;
    torqa::timed_mutex c;
    std::uint32_t count = 0;
    run_contending(6, [&](int thread, int) {
        torqa::mutex::holder ha(a, false);
        torqa::recursive_mutex::holder hb(b, false);
        torqa::timed_mutex::holder hc(c, false);
        switch (thread) {
        case 0:
            torqa::lock_all(ha, hb, hc);
            break;
        case 1:
            torqa::lock_all(ha, hc, hb);
            break;
        case 2:
            torqa::lock_all(hb, ha, hc);
            break;
        case 3:
            torqa::lock_all(hb, hc, ha);
            break;
        case 4:
            torqa::lock_all(hc, ha, hb);
            break;
        default:
            torqa::lock_all(hc, hb, ha);
            break;
        }
        EXPECT_TRUE(ha && hb && hc);
        ++count;
    });
    EXPECT_EQ(count, 6u * rounds);
}

TEST(lock_interop, lock_all_refuses_a_held_or_repeated_holder_and_locks_nothing)
{
    torqa::mutex a;
    torqa::try_mutex b;
    torqa::mutex::holder ha(a, false);
    torqa::try_mutex::holder hb(b);
    EXPECT_THROW(torqa::lock_all(ha, hb), torqa::lock_error);
    EXPECT_FALSE(ha);
    EXPECT_TRUE(free_for_another(a));
    hb.unlock();
    EXPECT_THROW(torqa::lock_all(hb, ha, hb), torqa::lock_error);
    EXPECT_FALSE(ha);
    EXPECT_FALSE(hb);
    EXPECT_THROW(torqa::lock_all(ha, ha), torqa::lock_error);
    EXPECT_FALSE(ha);
    EXPECT_TRUE(free_for_another(a));
    EXPECT_TRUE(mutex_test::another_thread_gets(b));
}

TEST(lock_interop, lock_all_takes_two_levels_of_one_recursive_mutex)
{
    torqa::recursive_mutex m;
    torqa::recursive_mutex::holder first(m, false);
    torqa::recursive_mutex::holder second(m, false);
    torqa::lock_all(first, second);
    first.unlock();
    // One level is still held.
    EXPECT_TRUE(held_until(m, [&] { second.unlock(); }));
}

TEST(lock_interop, holders_locked_by_lock_all_wait_on_a_condition)
{
    torqa::mutex a;
    torqa::recursive_mutex b;
    torqa::condition cond;
    int stage = 0;
    test_thread partner([&] {
        torqa::mutex::holder ha(a, false);
        torqa::recursive_mutex::holder hb(b, false);
        torqa::lock_all(hb, ha);
        stage = 1;
        cond.notify_one();
    });
    torqa::mutex::holder ha(a, false);
    torqa::recursive_mutex::holder hb(b, false);
    torqa::lock_all(ha, hb);
    // Waiting through one holder releases only its mutex, so the partner
    // must get `b` first: release it, then wait through `a`.
    hb.unlock();
    EXPECT_TRUE(cond.wait_for(ha, 30s, [&] { return stage == 1; }));
    EXPECT_TRUE(ha);
    ha.unlock();
    EXPECT_TRUE(partner.join());
}

// The order lock_all takes mutexes in, seen from outside: the lowest of them
// is held here, so a lock_all that keeps to ascending order blocks on it
// holding none of the others, which another thread can then still get.
// Lockers that named them otherwise would hold one, and in a debug build the
// lock checks would report the order against code that nests them ascending.
template <std::size_t N> struct try_holders {
    std::optional<torqa::try_mutex::holder> h[N];
    explicit try_holders(torqa::try_mutex* m)
    {
        for (std::size_t i = 0; i < N; ++i) {
            h[i].emplace(m[i], false);
        }
    }
    template <std::size_t... I> void lock_all_in(const std::size_t* order, std::index_sequence<I...>)
    {
        torqa::lock_all(*h[order[I]]...);
    }
};

template <std::size_t N> void expect_ascending_order_for(const std::vector<std::vector<std::size_t>>& orders)
{
    mutex_test::assertions checks;
    torqa::try_mutex m[N];
    std::optional<torqa::try_mutex::holder> lowest(std::in_place, m[0]);
    std::vector<std::unique_ptr<mutex_test::event>> started;
    std::vector<std::unique_ptr<test_thread>> lockers;
    for (const std::vector<std::size_t>& order : orders) {
        started.push_back(std::make_unique<mutex_test::event>());
        mutex_test::event& ready = *started.back();
        lockers.push_back(std::make_unique<test_thread>([&m, &order, &ready] {
            try_holders<N> holders(m);
            ready.set();
            holders.lock_all_in(order.data(), std::make_index_sequence<N>());
        }));
    }
    for (auto& s : started) {
        ASSERT_TRUE(s->wait());
    }
    // Time to take a first mutex, for a locker that would.
    Sleep(50);
    for (std::size_t i = 1; i < N; ++i) {
        EXPECT_TRUE(mutex_test::another_thread_gets(m[i])) << "mutex " << i << " was taken before the lowest";
    }
    lowest.reset();
    for (auto& t : lockers) {
        EXPECT_TRUE(t->join());
    }
    // Nesting in ascending order agrees with every order lock_all made.
    {
        std::optional<torqa::try_mutex::holder> nested[N];
        for (std::size_t i = 0; i < N; ++i) {
            nested[i].emplace(m[i]);
        }
    }
    checks.expect({}, "");
}

TEST(lock_interop, lock_all_takes_two_holders_named_highest_first_in_ascending_order)
{
    expect_ascending_order_for<2>({{1, 0}});
}

TEST(lock_interop, lock_all_sorts_four_and_five_holders_whatever_the_first_named)
{
    std::vector<std::vector<std::size_t>> four;
    std::vector<std::size_t> order = {0, 1, 2, 3};
    do {
        four.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    expect_ascending_order_for<4>(four);
    expect_ascending_order_for<5>(
        {{4, 3, 2, 1, 0}, {1, 0, 2, 3, 4}, {2, 4, 0, 3, 1}, {3, 1, 4, 2, 0}, {4, 0, 1, 2, 3}});
}

// A holder that holds its mutex already is refused before lock_all takes or
// waits for anything: here the others' mutexes are lower and busy.
TEST(lock_interop, lock_all_refuses_a_held_holder_before_it_blocks_on_a_busy_mutex)
{
    const std::pair<const char*, std::function<void(torqa::mutex*)>> cases[] = {
        {"two holders",
         [](torqa::mutex* m) {
             torqa::mutex::holder busy(m[0], false);
             torqa::mutex::holder held(m[4]);
             torqa::lock_all(held, busy);
         }},
        {"three holders",
         [](torqa::mutex* m) {
             torqa::mutex::holder busy(m[0], false);
             torqa::mutex::holder other(m[1], false);
             torqa::mutex::holder held(m[4]);
             torqa::lock_all(other, held, busy);
         }},
        {"five holders",
         [](torqa::mutex* m) {
             torqa::mutex::holder busy(m[0], false);
             torqa::mutex::holder b(m[1], false);
             torqa::mutex::holder c(m[2], false);
             torqa::mutex::holder d(m[3], false);
             torqa::mutex::holder held(m[4]);
             torqa::lock_all(b, held, d, busy, c);
         }},
    };
    for (const auto& [what, attempt] : cases) {
        torqa::mutex m[5];
        mutex_test::owning_thread<torqa::mutex> owner(m[0]);
        ASSERT_TRUE(owner.holding());
        mutex_test::event refused;
        test_thread caller([&m, &refused, &attempt = attempt] {
            try {
                attempt(m);
            } catch (const torqa::lock_error&) {
                refused.set();
            }
        });
        EXPECT_TRUE(refused.wait(5000)) << what << ": not refused while another thread holds a mutex named";
        owner.release();
        EXPECT_TRUE(caller.join()) << what;
        EXPECT_TRUE(owner.join()) << what;
    }
}

// Holders that move: returned from a function, kept in optionals, assigned.
torqa::timed_mutex::holder locked_by_factory(torqa::timed_mutex& m)
{
    torqa::timed_mutex::holder h(m);
    return h;
}

TEST(holder_move, the_hold_goes_with_the_move_and_the_moved_from_holder_holds_nothing)
{
    torqa::timed_mutex m;
    torqa::timed_mutex::holder made = locked_by_factory(m);
    EXPECT_TRUE(made);
    EXPECT_EQ(made.mutex(), &m);
    torqa::timed_mutex::holder moved(std::move(made));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(made);
    // The moved-from holder is still bound to the mutex and can take it again.
    EXPECT_TRUE(held_until(m, [&] { moved.unlock(); }));
    made.lock();
    EXPECT_TRUE(held_until(m, [&] { made.unlock(); }));
}

TEST(holder_move, assignment_releases_the_old_mutex_and_takes_the_new_hold)
{
    torqa::mutex first;
    torqa::mutex second;
    torqa::mutex::holder target(first);
    torqa::mutex::holder source(second);
    target = std::move(source);
    EXPECT_TRUE(free_for_another(first));
    EXPECT_EQ(target.mutex(), &second);
    EXPECT_TRUE(target);
    EXPECT_FALSE(source);
    EXPECT_EQ(source.mutex(), &second);
    auto& self = target;
    target = std::move(self);
    EXPECT_TRUE(target);
    EXPECT_TRUE(held_until(second, [&] { target.unlock(); }));
}

TEST(holder_move, holders_live_in_optionals_and_vectors)
{
    torqa::recursive_timed_mutex m;
    std::optional<torqa::recursive_timed_mutex::holder> kept;
    kept.emplace(m, 30s);
    EXPECT_TRUE(*kept);
    std::vector<torqa::recursive_timed_mutex::holder> levels;
    levels.emplace_back(m);
    levels.emplace_back(m, torqa::no_wait);
    levels.push_back(std::move(*kept));
    kept.reset();
    for (const auto& level : levels) {
        EXPECT_TRUE(level);
    }
    // Three levels, all in the vector: held until the vector goes.
    EXPECT_TRUE(held_until(m, [&] { levels.clear(); }));
}

// The mutexes themselves, of three kinds, under the std names.
TEST(lock_interop, scoped_lock_and_std_lock_take_two_and_three_mixed_kinds_directly_under_contention)
{
    torqa::mutex a;
    torqa::recursive_mutex b;
    torqa::timed_mutex c;
    int two = 0;
    int three = 0;
    run_contending(4, [&](int thread, int round) {
        switch ((thread + round) % 4) {
        case 0: {
            const std::scoped_lock both(a, b);
            ++two;
            break;
        }
        case 1: {
            const std::scoped_lock all(c, b, a);
            ++three;
            break;
        }
        case 2: {
            std::lock(b, a);
            ++two;
            a.unlock();
            b.unlock();
            break;
        }
        default: {
            std::lock(a, c, b);
            ++three;
            a.unlock();
            b.unlock();
            c.unlock();
            break;
        }
        }
    });
    EXPECT_EQ(two + three, 4 * rounds);
    EXPECT_EQ(two, 2 * rounds);
    EXPECT_TRUE(free_for_another(a) && free_for_another(b) && free_for_another(c));
}

} // namespace

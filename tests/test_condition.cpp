// Condition variables: the core's batches and counters, seen through the
// calls it makes on its own kernel objects, and waits through held locks of
// every mutex kind.
#include "assert.hpp"

#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "condition_support.hpp"
#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using condition_test::core;
using condition_test::core_probe;
using condition_test::long_ago;
using condition_test::units;
using condition_test::waiter;
using mutex_test::another_thread_gets;
using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::held_until;
using mutex_test::test_thread;
using mutex_test::traits;
using torqa::xtime;
using torqa::detail::condition_impl;
using torqa_test::from_now;

// Whether the clock reads `deadline` or later.
bool reached(const xtime& deadline)
{
    xtime now{};
    torqa::xtime_get(&now, torqa::TIME_UTC);
    return torqa::xtime_compare(deadline, now) <= 0;
}

TEST_F(core, a_notification_with_nobody_registered_releases_no_wake)
{
    m_core.notify_one();
    m_core.notify_all();
    EXPECT_EQ(wakes_released(), units{});
    // Nothing was counted and no wake was left: the next registration
    // sleeps and gets the next wake.
    EXPECT_TRUE(no_wake_left());
}

// With nobody between registration and return a notification touches none of
// the core's objects, whatever its counters still hold (a waiter that left by
// its deadline stays in them until a batch folds it out); with a waiter
// registered it takes its locks and releases a wake as before.
TEST_F(core, a_notification_makes_kernel_calls_only_while_a_waiter_is_registered)
{
    // The counters lock taken, or the admission semaphore slept on, by this
    // thread.
    const auto lock_waits = [this] {
        const DWORD me = GetCurrentThreadId();
        const units takes = m_probe.waits(core_probe::counters);
        return std::size_t(std::count(takes.begin(), takes.end(), me)) + m_probe.waits(core_probe::admission).size();
    };
    const struct {
        const char* state;
        std::function<void()> reach;
    } idle[] = {
        {"new", [] {}},
        {"after a wait that was woken",
         [this] {
             m_core.enter_wait();
             m_core.notify_one();
             m_core.do_wait();
         }},
        {"after a timed wait that left by its deadline",
         [this] {
             m_core.enter_wait();
             EXPECT_FALSE(m_core.do_timed_wait(long_ago));
         }},
    };
    for (const auto& row : idle) {
        row.reach();
        const std::size_t before = lock_waits();
        const units wakes = wakes_released();
        m_core.notify_one();
        m_core.notify_all();
        EXPECT_EQ(lock_waits(), before) << row.state;
        EXPECT_EQ(wakes_released(), wakes) << row.state;
    }
    waiter w(m_core);
    w.block();
    until_sleeping(m_probe.waits(core_probe::wake).size() + 1);
    const std::size_t before = lock_waits();
    m_core.notify_one();
    EXPECT_EQ(lock_waits(), before + 1);
    EXPECT_EQ(wakes_released(), units{1});
    EXPECT_TRUE(w.returned_within(bound_ms));
}

TEST_F(core, one_wait_and_one_notification_leave_the_core_as_new)
{
    {
        waiter w(m_core);
        w.block();
        until_sleeping(1);
        m_core.notify_one();
        EXPECT_TRUE(w.returned_within(bound_ms));
    }
    EXPECT_EQ(wakes_released(), units{1});
    EXPECT_TRUE(registration_open());
    // The waiter that left by its deadline is folded out: with nobody live,
    // a notification releases nothing.
    m_core.notify_all();
    EXPECT_TRUE(no_wake_left());
}

TEST_F(core, a_waiter_registering_while_a_batch_is_open_waits_for_it_to_close_and_is_not_woken_by_it)
{
    waiter first(m_core);
    m_core.notify_one();
    event registered;
    bool woken = true;
    test_thread late([&] {
        m_core.enter_wait();
        registered.set();
        woken = m_core.do_timed_wait(long_ago);
    });
    EXPECT_FALSE(registered.wait(held_ms));
    first.block();
    EXPECT_TRUE(first.returned_within(bound_ms));
    EXPECT_TRUE(registered.wait());
    EXPECT_TRUE(late.join());
    EXPECT_FALSE(woken);
    // The late waiter left by its deadline with no batch open; nobody is
    // left to wake.
    m_core.notify_one();
    EXPECT_TRUE(no_wake_left());
}

TEST_F(core, one_notify_one_among_three_waiters_wakes_exactly_one_and_reopens_registration)
{
    std::vector<std::unique_ptr<waiter>> waiters;
    const xtime deadline = from_now(4 * held_ms);
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<waiter>(m_core, &deadline));
        waiters.back()->block();
    }
    until_sleeping(3);
    m_core.notify_one();
    int woken = 0;
    for (auto& w : waiters) {
        EXPECT_TRUE(w->returned_within(bound_ms));
        woken += w->woken();
    }
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(wakes_released(), units{1});
    EXPECT_TRUE(registration_open());
}

TEST_F(core, notify_all_joins_an_open_batch_and_notify_one_then_adds_nothing)
{
    std::vector<std::unique_ptr<waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<waiter>(m_core));
        waiters.back()->block();
    }
    until_sleeping(3);
    // A woken waiter accounts for its wake only once the notifications are
    // made, so the batch stays open through them.
    event notified;
    const DWORD notifier = GetCurrentThreadId();
    m_probe.before_counters_take([&] {
        if (GetCurrentThreadId() != notifier) {
            EXPECT_TRUE(notified.wait());
        }
    });
    m_core.notify_one();
    m_core.notify_all();
    m_core.notify_one();
    notified.set();
    m_probe.before_counters_take(nullptr);
    for (auto& w : waiters) {
        EXPECT_TRUE(w->returned_within(bound_ms));
    }
    // One wake opened the batch, the other two joined it in one release.
    EXPECT_EQ(wakes_released(), (units{1, 2}));
    EXPECT_TRUE(registration_open());
}

TEST_F(core, notify_all_wakes_every_waiter_registered_before_it_with_one_release)
{
    std::vector<std::unique_ptr<waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<waiter>(m_core));
        waiters.back()->block();
    }
    until_sleeping(3);
    m_core.notify_all();
    for (auto& w : waiters) {
        EXPECT_TRUE(w->returned_within(bound_ms));
    }
    EXPECT_EQ(wakes_released(), units{3});
}

TEST_F(core, a_past_deadline_makes_one_zero_length_wait_and_takes_a_wake_already_there)
{
    m_core.enter_wait();
    EXPECT_FALSE(m_core.do_timed_wait(long_ago));
    EXPECT_EQ(m_probe.waits(core_probe::wake), units{0});
    m_core.enter_wait();
    m_core.notify_one();
    EXPECT_TRUE(m_core.do_timed_wait(long_ago));
    // The wake already there is taken with no kernel wait.
    EXPECT_EQ(m_probe.waits(core_probe::wake), units{0});
}

TEST_F(core, a_timed_wait_gives_up_only_once_the_clock_reads_the_deadline)
{
    // Every wait times out at once while the clock creeps on by 0.2 ms a
    // reading, so each interval ends early by the clock.
    m_probe.time_out_when([] { return true; });
    const xtime start = {1700000000, 0};
    const xtime deadline = {1700000000, 3000000};
    torqa_test::driven_clock clock(start, 200000);
    m_core.enter_wait();
    EXPECT_FALSE(m_core.do_timed_wait(deadline));
    // The clock steps on after every reading: one step back is the last.
    const xtime last_reading = torqa_test::from_ticks(torqa_test::to_ticks(clock.now()) - 2000);
    EXPECT_LE(torqa::xtime_compare(deadline, last_reading), 0);
    const units intervals = m_probe.waits(core_probe::wake);
    ASSERT_GT(intervals.size(), 2u);
    EXPECT_EQ(intervals.front(), 3u);
    // Within the last half millisecond the interval is 0 and the waits go
    // on until the clock passes the deadline.
    EXPECT_EQ(intervals.back(), 0u);
}

TEST_F(core, a_wake_before_the_deadline_ends_a_timed_wait_with_true)
{
    const xtime deadline = from_now(60000);
    waiter w(m_core, &deadline);
    w.block();
    m_core.notify_one();
    EXPECT_TRUE(w.returned_within(bound_ms));
    EXPECT_TRUE(w.woken());
}

TEST_F(core, a_deadline_passing_with_no_batch_open_counts_the_waiter_departed)
{
    {
        waiter live(m_core);
        m_core.enter_wait();
        EXPECT_FALSE(m_core.do_timed_wait(long_ago));
        live.block();
        until_sleeping(2);
        // One of two registered has left: the batch gets one wake, not two.
        m_core.notify_all();
        EXPECT_TRUE(live.returned_within(bound_ms));
    }
    EXPECT_EQ(wakes_released(), units{1});
    EXPECT_TRUE(no_wake_left());
    // With nobody live, registered equals departed and nothing is released.
    m_core.enter_wait();
    EXPECT_FALSE(m_core.do_timed_wait(long_ago));
    m_core.notify_all();
    EXPECT_TRUE(no_wake_left());
}

TEST_F(core, the_closing_waiter_takes_the_wakes_that_departed_waiters_of_its_batch_left)
{
    m_core.enter_wait();
    // The other deadline passes while the batch's wakes are on their way:
    // its unit stays.
    notify_while_a_waiter_leaves([this] { m_core.notify_all(); });
    m_core.do_wait();
    // The closing wait took its own wake and the departed one: none is left.
    EXPECT_TRUE(no_wake_left());
    m_core.enter_wait();
    EXPECT_FALSE(m_core.do_timed_wait(long_ago));
    // The batch closed with nobody registered, so its departed waiter no
    // longer counts: the next registration gets the next wake.
    m_core.enter_wait();
    m_core.notify_one();
    EXPECT_TRUE(m_core.do_timed_wait(from_now(bound_ms)));
}

TEST_F(core, a_wake_left_over_lets_one_later_wait_through_which_counts_itself_departed)
{
    // The only waiter of the batch misses its wake and closes the batch
    // itself: the unit stays on the wake semaphore.
    notify_while_a_waiter_leaves([this] { m_core.notify_one(); });
    m_core.enter_wait();
    EXPECT_TRUE(m_core.do_timed_wait(from_now(bound_ms)));
    m_core.enter_wait();
    EXPECT_FALSE(m_core.do_timed_wait(long_ago));
    // Both later waiters have left and are counted departed.
    m_core.notify_one();
    EXPECT_TRUE(no_wake_left());
}

TEST_F(core, a_deadline_passing_in_a_batch_with_waiters_still_registered_loses_no_wake)
{
    // Two waiters registered, one taken into a batch; the other's deadline
    // passes before the batch's wake has been taken. The wake lets the
    // remaining waiter through, and the counters still know that nobody is
    // left.
    m_core.enter_wait();
    notify_while_a_waiter_leaves([this] { m_core.notify_one(); });
    EXPECT_TRUE(m_core.do_timed_wait(from_now(bound_ms)));
    m_core.notify_all();
    // A new waiter sleeps, so nothing was left, and the next notification
    // wakes it.
    const xtime deadline = from_now(60000);
    waiter w(m_core, &deadline);
    w.block();
    until_sleeping(m_probe.waits(core_probe::wake).size() + 1);
    m_core.notify_all();
    EXPECT_TRUE(w.returned_within(bound_ms));
    EXPECT_TRUE(w.woken());
    EXPECT_EQ(wakes_released(), units{1});
}

TEST(core_lifetime, destruction_closes_the_three_objects_in_order)
{
    core_probe probe;
    {
        condition_impl c;
    }
    // In the reverse order of their making.
    using o = core_probe::object;
    EXPECT_EQ(probe.closed(), (std::vector<o>{o::counters, o::wake, o::admission}));
}

// The three are made in order, and one that cannot be had ends the
// construction: those made before it are released, the others never tried.
TEST(core_lifetime, a_failed_creation_closes_the_others_in_order_and_throws)
{
    using o = core_probe::object;
    const struct {
        o failing;
        long made;
        std::vector<o> closed;
    } table[] = {
        {o::admission, 1, {}},
        {o::wake, 2, {o::admission}},
        {o::counters, 2, {o::wake, o::admission}},
    };
    for (const auto& row : table) {
        core_probe probe;
        std::optional<torqa_test::allocation_failure> no_storage;
        if (row.failing == o::counters) {
            no_storage.emplace();
        } else {
            probe.fail_creation(row.failing);
        }
        EXPECT_THROW(condition_impl c, torqa::thread_resource_error) << row.failing;
        no_storage.reset();
        EXPECT_EQ(probe.creations(), row.made) << row.failing;
        EXPECT_EQ(probe.closed(), row.closed) << row.failing;
    }
}

#ifndef NDEBUG
// Answers every call of one kernel function with failure after doing it, so
// that the core goes on as if it had succeeded. A waiter sleeps, so that its
// wait and the release that ends it are kernel calls; the semaphores make
// them, and report them from their own source.
TEST(core_assertions, every_failed_call_is_reported_with_its_text_from_the_semaphore_source)
{
    const struct {
        const char* function;
        std::size_t reported;
        const char* text;
        const char* file;
    } table[] = {
        // The sleeping waiter's wait on the wake semaphore, with no limit.
        {"WaitForSingleObject", 1, "res == WAIT_OBJECT_0", "src/semaphore.cpp"},
        {"ReleaseSemaphore", 1, "res", "src/semaphore.cpp"},
        {"CloseHandle", 2, "res", "src/semaphores.hpp"},
    };
    for (const auto& row : table) {
        torqa_test::assertion_recorder recorder;
        {
            std::atomic<int> sleeping{0};
            TORQA_HOOK(WaitForSingleObject)
            wait("WaitForSingleObject", [&](HANDLE h, DWORD ms) -> DWORD {
                if (ms == INFINITE) {
                    sleeping.fetch_add(1);
                }
                const DWORD res = wait.original()(h, ms);
                return ms == INFINITE && std::string(row.function) == "WaitForSingleObject" ? WAIT_FAILED : res;
            });
            TORQA_HOOK(ReleaseSemaphore)
            release("ReleaseSemaphore", [&](HANDLE h, LONG n, LPLONG p) -> BOOL {
                return release.original()(h, n, p) && std::string(row.function) != "ReleaseSemaphore";
            });
            TORQA_HOOK(CloseHandle)
            close("CloseHandle",
                  [&](HANDLE h) -> BOOL { return close.original()(h) && std::string(row.function) != "CloseHandle"; });
            condition_impl c;
            {
                waiter w(c);
                w.block();
                for (DWORD ms = 0; sleeping.load() == 0 && ms < bound_ms; ++ms) {
                    Sleep(1);
                }
                c.notify_one();
                EXPECT_TRUE(w.returned_within(bound_ms));
            }
            c.enter_wait();
            c.do_timed_wait(long_ago);
        }
        const auto recorded = recorder.recorded();
        EXPECT_EQ(recorded.size(), row.reported) << row.function;
        for (const auto& a : recorded) {
            EXPECT_EQ(a.expression, row.text) << row.function;
            EXPECT_EQ(a.file, row.file) << row.function;
        }
    }
}

TEST(core_assertions, a_failed_timed_wait_is_reported_and_ends_the_wait_unwoken)
{
    torqa_test::assertion_recorder recorder;
    condition_impl c;
    bool woken = true;
    {
        TORQA_HOOK(WaitForSingleObject)
        wait("WaitForSingleObject",
             [&](HANDLE h, DWORD ms) { return ms == INFINITE ? wait.original()(h, ms) : WAIT_FAILED; });
        c.enter_wait();
        woken = c.do_timed_wait(from_now(bound_ms));
    }
    EXPECT_FALSE(woken);
    EXPECT_EQ(recorder.expressions(), std::vector<std::string>{"res != WAIT_FAILED && res != WAIT_ABANDONED"});
}
#endif

// ---- Waits through a held lock.

using mutex_test::all_kinds;
using mutex_test::recursive_kinds;

// Ends, after the bound, an untimed wait that nothing else ended, so that a
// lost wake fails the test instead of hanging it.
class rescue {
public:
    explicit rescue(torqa::condition& c)
        : m_thread([this, &c] {
            if (!m_done.wait(bound_ms)) {
                m_fired = true;
                c.notify_all();
            }
        })
    {
    }
    ~rescue() { m_done.set(); }
    rescue(const rescue&) = delete;
    rescue& operator=(const rescue&) = delete;

    bool fired() const { return m_fired; }

private:
    event m_done;
    std::atomic<bool> m_fired{false};
    test_thread m_thread;
};

template <class M> class waiting_through : public ::testing::Test {
protected:
    M m_mutex;
    torqa::condition m_condition;
};
TYPED_TEST_SUITE(waiting_through, all_kinds, mutex_test::kind_names);

TYPED_TEST(waiting_through, a_holder_that_does_not_hold_its_mutex_is_refused_before_anything_is_registered)
{
    core_probe probe;
    TypeParam m;
    torqa::condition c;
    typename TypeParam::holder h(m, false);
    bool asked = false;
    const auto predicate = [&] { return asked = true; };
    EXPECT_THROW(c.wait(h), torqa::lock_error);
    EXPECT_THROW(c.wait(h, predicate), torqa::lock_error);
    EXPECT_THROW(c.timed_wait(h, long_ago), torqa::lock_error);
    EXPECT_THROW(c.timed_wait(h, long_ago, predicate), torqa::lock_error);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(h);
    // Nobody registered: a notification finds nobody, so it opens no batch
    // and leaves no wake, and a later wait registers and times out.
    c.notify_one();
    EXPECT_EQ(probe.releases(core_probe::wake), units{});
    EXPECT_EQ(probe.waits(core_probe::wake), units{});
    bool woken = true;
    test_thread later([&] {
        TypeParam other;
        typename TypeParam::holder held(other);
        woken = c.timed_wait(held, long_ago);
    });
    EXPECT_TRUE(later.join());
    EXPECT_FALSE(woken);
}

TYPED_TEST(waiting_through, a_waiter_returns_holding_the_mutex_and_sees_what_the_notifier_set)
{
    TypeParam& m = this->m_mutex;
    bool flag = false;
    bool seen = false;
    event holding;
    test_thread notifier([&] {
        EXPECT_TRUE(holding.wait());
        typename TypeParam::holder h(m);
        flag = true;
        this->m_condition.notify_one();
    });
    {
        rescue bound(this->m_condition);
        typename TypeParam::holder h(m);
        holding.set();
        while (!flag && !bound.fired()) {
            this->m_condition.wait(h);
        }
        EXPECT_FALSE(bound.fired());
        seen = flag;
        EXPECT_TRUE(h);
        EXPECT_TRUE(held_until(m, [&] { h.unlock(); }));
    }
    EXPECT_TRUE(notifier.join());
    EXPECT_TRUE(seen);
}

TYPED_TEST(waiting_through, a_timed_wait_is_woken_before_its_deadline_and_holds_the_mutex_again)
{
    TypeParam& m = this->m_mutex;
    bool flag = false;
    event holding;
    test_thread notifier([&] {
        EXPECT_TRUE(holding.wait());
        typename TypeParam::holder h(m);
        flag = true;
        this->m_condition.notify_all();
    });
    typename TypeParam::holder h(m);
    holding.set();
    EXPECT_TRUE(this->m_condition.timed_wait(h, from_now(60000), [&] { return flag; }));
    EXPECT_TRUE(h);
    EXPECT_TRUE(held_until(m, [&] { h.unlock(); }));
    EXPECT_TRUE(notifier.join());
}

TYPED_TEST(waiting_through, a_notification_before_the_wait_is_lost)
{
    typename TypeParam::holder h(this->m_mutex);
    this->m_condition.notify_one();
    this->m_condition.notify_all();
    const xtime deadline = from_now(50);
    EXPECT_FALSE(this->m_condition.timed_wait(h, deadline));
    EXPECT_TRUE(reached(deadline));
    EXPECT_TRUE(h);
}

template <class M> class waiting_through_recursive : public waiting_through<M> {
};
TYPED_TEST_SUITE(waiting_through_recursive, recursive_kinds, mutex_test::kind_names);

TYPED_TEST(waiting_through_recursive, a_mutex_held_three_deep_is_free_during_the_wait_and_three_deep_after)
{
    TypeParam& m = this->m_mutex;
    bool flag = false;
    event waiting;
    test_thread other([&] {
        EXPECT_TRUE(waiting.wait());
        // Gets the mutex while the waiter is in its wait, at the waiter's
        // depth 3, and wakes it.
        typename TypeParam::holder h(m);
        flag = true;
        this->m_condition.notify_one();
    });
    auto outer = std::make_unique<typename TypeParam::holder>(m);
    auto middle = std::make_unique<typename TypeParam::holder>(m);
    auto inner = std::make_unique<typename TypeParam::holder>(m);
    {
        rescue bound(this->m_condition);
        waiting.set();
        this->m_condition.wait(*inner, [&] { return flag || bound.fired(); });
        EXPECT_FALSE(bound.fired());
    }
    EXPECT_TRUE(other.join());
    inner.reset();
    middle.reset();
    if constexpr (traits<TypeParam>::has_try) {
        EXPECT_FALSE(another_thread_gets(m));
    }
    EXPECT_TRUE(held_until(m, [&] { outer.reset(); }));
}

TEST(timed_predicate_wait, returns_the_predicates_value_at_the_end)
{
    // The predicate's answers in turn, and what the wait returns: after a
    // wait that reached the deadline the predicate decides.
    const struct {
        std::vector<bool> answers;
        bool result;
        std::size_t asked;
    } table[] = {
        {{true}, true, 1},
        {{false, false}, false, 2},
        {{false, true}, true, 2},
    };
    for (const auto& row : table) {
        torqa::mutex m;
        torqa::condition c;
        torqa::mutex::holder h(m);
        std::size_t asked = 0;
        const bool result = c.timed_wait(h, long_ago, [&] { return row.answers.at(asked++); });
        EXPECT_EQ(result, row.result) << row.answers.size();
        EXPECT_EQ(asked, row.asked) << row.answers.size();
        EXPECT_TRUE(h);
    }
}

// Producers and consumers over a small bounded queue, every wait timed with
// a random deadline, then a final notify_all that must wake every waiter.
TEST(condition_stress, nothing_is_lost_or_duplicated_and_a_final_notify_all_wakes_everyone)
{
    constexpr int producers = 3;
    constexpr int consumers = 5;
    constexpr int items_each = 800;
    constexpr int total = producers * items_each;
    constexpr std::size_t capacity = 4;

    torqa::mutex m;
    torqa::condition not_empty;
    torqa::condition not_full;
    std::vector<int> queue;
    std::vector<int> taken(total, 0);
    int consumed = 0;
    const xtime give_up = from_now(60000);

    std::vector<std::unique_ptr<test_thread>> threads;
    for (int p = 0; p < producers; ++p) {
        threads.push_back(std::make_unique<test_thread>([&, p] {
            std::minstd_rand random(p + 1);
            for (int i = 0; i < items_each; ++i) {
                torqa::mutex::holder h(m);
                while (queue.size() == capacity) {
                    not_full.timed_wait(h, from_now(random() % 5));
                    if (reached(give_up)) {
                        ADD_FAILURE() << "producer gave up";
                        return;
                    }
                }
                queue.push_back(p * items_each + i);
                if (random() % 4 == 0) {
                    not_empty.notify_all();
                } else {
                    not_empty.notify_one();
                }
            }
        }));
    }
    for (int c = 0; c < consumers; ++c) {
        threads.push_back(std::make_unique<test_thread>([&, c] {
            std::minstd_rand random(100 + c);
            torqa::mutex::holder h(m);
            for (;;) {
                const bool ready = not_empty.timed_wait(h, from_now(random() % 8),
                                                        [&] { return !queue.empty() || consumed == total; });
                if (reached(give_up)) {
                    ADD_FAILURE() << "consumer gave up";
                    return;
                }
                if (!ready) {
                    continue;
                }
                if (consumed == total) {
                    return;
                }
                ++taken.at(queue.front());
                queue.erase(queue.begin());
                if (++consumed == total) {
                    not_empty.notify_all();
                }
                not_full.notify_one();
            }
        }));
    }
    for (auto& t : threads) {
        EXPECT_TRUE(t->join());
    }
    threads.clear();
    EXPECT_EQ(consumed, total);
    EXPECT_EQ(taken, std::vector<int>(total, 1));

    // All quiet, with many waiters of the stress counted departed: waiters
    // that registered before a final notify_all are all woken by it.
    constexpr int finalists = 5;
    int waiting = 0;
    int woken = 0;
    torqa::condition all_waiting;
    for (int i = 0; i < finalists; ++i) {
        threads.push_back(std::make_unique<test_thread>([&] {
            torqa::mutex::holder h(m);
            ++waiting;
            all_waiting.notify_one();
            woken += not_empty.timed_wait(h, from_now(bound_ms));
        }));
    }
    {
        torqa::mutex::holder h(m);
        ASSERT_TRUE(all_waiting.timed_wait(h, from_now(bound_ms), [&] { return waiting == finalists; }));
    }
    not_empty.notify_all();
    for (auto& t : threads) {
        EXPECT_TRUE(t->join());
    }
    EXPECT_EQ(woken, finalists);
}

} // namespace

// std::chrono forms of the deadlines: the conversions between time points,
// durations and xtime, and the timed operations' chrono forms, none of which
// may end before the caller's instant on the caller's own clock.
#include <torqa/chrono.hpp>
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

system_clock::time_point system_at(long long ns_since_epoch)
{
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns_since_epoch)));
}

void expect_xtime(const torqa::xtime& actual, std::int64_t seconds, std::int32_t nanoseconds, const char* what)
{
    EXPECT_EQ(actual.seconds, seconds) << what;
    EXPECT_EQ(actual.nanoseconds, nanoseconds) << what;
}

TEST(chrono_conversion, a_system_clock_time_point_becomes_its_exact_utc_xtime)
{
    struct conversion_case {
        const char* what;
        torqa::xtime converted;
        std::int64_t seconds;
        std::int32_t nanoseconds;
    };
    using picoseconds = std::chrono::duration<long long, std::pico>;
    using days = std::chrono::duration<long long, std::ratio<86400>>;
    const std::int64_t distant = std::numeric_limits<long long>::max() / 1000000000;
    const conversion_case cases[] = {
        {"the epoch", torqa::to_xtime(system_at(0)), 0, 0},
        {"a present instant", torqa::to_xtime(system_at(1700000000123456700)), 1700000000, 123456700},
        {"after 2038", torqa::to_xtime(system_at(4102444800000000100)), 4102444800, 100},
        {"just before the epoch", torqa::to_xtime(system_at(-1)), -1, 999999999},
        {"a picosecond rounds up",
         torqa::to_xtime(std::chrono::time_point<system_clock, picoseconds>(picoseconds(1000000000001))), 1, 1},
        {"whole days", torqa::to_xtime(std::chrono::time_point<system_clock, days>(days(2))), 172800, 0},
        {"a distant time point saturates", torqa::to_xtime(std::chrono::time_point<system_clock, days>(days::max())),
         distant, 854775807},
    };
    for (const conversion_case& c : cases) {
        expect_xtime(c.converted, c.seconds, c.nanoseconds, c.what);
    }
}

TEST(chrono_conversion, an_xtime_becomes_the_system_clock_instant_its_fields_denote)
{
    struct reading_case {
        const char* what;
        torqa::xtime t;
        long long ns_since_epoch;
    };
    const reading_case cases[] = {
        {"a present instant", {1700000000, 123456700}, 1700000000123456700},
        {"nanoseconds beyond a second", {5, 1500000000}, 6500000000},
        {"negative nanoseconds", {5, -1}, 4999999999},
        {"before the epoch", {-2, 250000000}, -1750000000},
        {"beyond the range of nanoseconds", {std::numeric_limits<std::int64_t>::max(), 0}, nanoseconds::max().count()},
    };
    for (const reading_case& c : cases) {
        const system_clock::time_point read = torqa::to_time_point(c.t);
        EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(read.time_since_epoch()).count(), c.ns_since_epoch) << c.what;
    }
    // Both ways: a normal xtime comes back as it was.
    const torqa::xtime t{1766400000, 999999900};
    expect_xtime(torqa::to_xtime(torqa::to_time_point(t)), t.seconds, t.nanoseconds, "round trip");
}

TEST(chrono_conversion, now_plus_a_duration_is_exact_rounds_up_and_saturates)
{
    const torqa::xtime start{1700000000, 999999900};
    torqa_test::driven_clock clock(start);
    expect_xtime(torqa::xtime_now(), start.seconds, start.nanoseconds, "now");
    expect_xtime(torqa::xtime_after(150ns), 1700000001, 50, "carries into the seconds");
    expect_xtime(torqa::xtime_after(300ms), 1700000001, 299999900, "milliseconds");
    expect_xtime(torqa::xtime_after(-1s), 1699999999, 999999900, "a negative duration");
    expect_xtime(torqa::xtime_after(std::chrono::duration<double, std::nano>(0.25)), 1700000000, 999999901,
                 "a fraction of a nanosecond rounds up");
    expect_xtime(torqa::xtime_after(std::chrono::duration<long long, std::pico>(1500)), 1700000000, 999999902,
                 "picoseconds round up");
    const torqa::xtime distant = torqa::xtime_after(std::chrono::hours::max());
    EXPECT_EQ(distant.seconds, start.seconds + nanoseconds::max().count() / 1000000000 + 1) << "saturates";
}

TEST(chrono_conversion, another_clocks_time_point_goes_through_the_time_remaining)
{
    const torqa::xtime start{1700000000, 0};
    torqa_test::driven_clock clock(start);
    const steady_clock::time_point ahead = steady_clock::now() + 2s;
    const torqa::xtime converted = torqa::to_xtime(ahead);
    // The time left shrinks while the conversion runs, never grows.
    EXPECT_LE(torqa::xtime_compare(converted, {start.seconds + 2, 0}), 0);
    EXPECT_GE(torqa::xtime_compare(converted, {start.seconds + 1, 0}), 0);
    expect_xtime(torqa::to_xtime(steady_clock::now() - 1s), start.seconds, 0, "a reached time point is now");
}

// Every chrono form of every timed operation, run to its timeout: the mutex
// is held by another thread throughout and the condition is never notified.
// Each takes a deadline on one of the clocks and reports whether it gave up.
enum class clock_kind { steady, system, duration };

struct deadline {
    clock_kind kind;
    steady_clock::time_point steady;
    system_clock::time_point system;
    steady_clock::duration timeout;
    steady_clock::time_point started;

    static deadline in(clock_kind kind, steady_clock::duration d)
    {
        const steady_clock::time_point now = steady_clock::now();
        return {kind, now + d, system_clock::now() + std::chrono::duration_cast<system_clock::duration>(d), d, now};
    }
    // The caller's instant has come, on the caller's clock.
    bool reached() const
    {
        switch (kind) {
        case clock_kind::steady:
            return steady_clock::now() >= steady;
        case clock_kind::system:
            return system_clock::now() >= system;
        case clock_kind::duration:
            break;
        }
        return steady_clock::now() - started >= timeout;
    }
    // Calls `f` with the deadline in the form of its kind.
    template <class F> bool pass_to(F f) const
    {
        switch (kind) {
        case clock_kind::steady:
            return f(steady);
        case clock_kind::system:
            return f(system);
        case clock_kind::duration:
            break;
        }
        return f(timeout);
    }
};

struct timed_form {
    std::string what;
    // Runs the form until it gives up; returns whether it gave up.
    std::function<bool(const deadline&)> gives_up;
};

template <class M> std::vector<timed_form> mutex_forms(M& m, const std::string& kind)
{
    using holder = typename M::holder;
    return {
        {kind + " holder constructed with the deadline",
         [&m](const deadline& d) { return d.pass_to([&m](auto t) { return !holder(m, t); }); }},
        {kind + " lock_until or lock_for",
         [&m](const deadline& d) {
             holder h(m, false);
             return d.pass_to([&h](auto t) {
                 if constexpr (std::is_same_v<decltype(t), steady_clock::duration>) {
                     return !h.lock_for(t);
                 } else {
                     return !h.lock_until(t);
                 }
             });
         }},
        {kind + " try_lock_until or try_lock_for",
         [&m](const deadline& d) {
             holder h(m, false);
             return d.pass_to([&h](auto t) {
                 if constexpr (std::is_same_v<decltype(t), steady_clock::duration>) {
                     return !h.try_lock_for(t);
                 } else {
                     return !h.try_lock_until(t);
                 }
             });
         }},
    };
}

std::vector<timed_form> condition_and_sleep_forms(torqa::condition& cond, torqa::mutex& m)
{
    return {
        {"condition wait_until or wait_for",
         [&](const deadline& d) {
             torqa::mutex::holder h(m);
             return d.pass_to([&](auto t) {
                 if constexpr (std::is_same_v<decltype(t), steady_clock::duration>) {
                     return cond.wait_for(h, t) == std::cv_status::timeout;
                 } else {
                     return cond.wait_until(h, t) == std::cv_status::timeout;
                 }
             });
         }},
        {"condition wait_until or wait_for with a predicate",
         [&](const deadline& d) {
             torqa::mutex::holder h(m);
             return d.pass_to([&](auto t) {
                 const auto never = [] { return false; };
                 if constexpr (std::is_same_v<decltype(t), steady_clock::duration>) {
                     return !cond.wait_for(h, t, never);
                 } else {
                     return !cond.wait_until(h, t, never);
                 }
             });
         }},
        {"thread sleep_until or sleep_for",
         [](const deadline& d) {
             return d.pass_to([](auto t) {
                 if constexpr (std::is_same_v<decltype(t), steady_clock::duration>) {
                     torqa::thread::sleep_for(t);
                 } else {
                     torqa::thread::sleep_until(t);
                 }
                 return true;
             });
         }},
    };
}

// Runs every form with every kind of deadline and checks, one-sidedly, that
// none gave up before the caller's instant by the caller's own clock.
void expect_no_form_ends_early(steady_clock::duration wait)
{
    torqa::timed_mutex timed;
    torqa::recursive_timed_mutex recursive_timed;
    mutex_test::owning_thread<torqa::timed_mutex> timed_owner(timed);
    mutex_test::owning_thread<torqa::recursive_timed_mutex> recursive_owner(recursive_timed);
    ASSERT_TRUE(timed_owner.holding());
    ASSERT_TRUE(recursive_owner.holding());
    torqa::condition cond;
    torqa::mutex m;
    std::vector<timed_form> forms = mutex_forms(timed, "timed_mutex");
    for (timed_form& f : mutex_forms(recursive_timed, "recursive_timed_mutex")) {
        forms.push_back(std::move(f));
    }
    for (timed_form& f : condition_and_sleep_forms(cond, m)) {
        forms.push_back(std::move(f));
    }
    const std::pair<clock_kind, const char*> kinds[] = {
        {clock_kind::steady, "steady_clock"}, {clock_kind::system, "system_clock"}, {clock_kind::duration, "duration"}};
    for (const timed_form& f : forms) {
        for (const auto& [kind, name] : kinds) {
            const deadline d = deadline::in(kind, wait);
            EXPECT_TRUE(f.gives_up(d)) << f.what << ", " << name;
            EXPECT_TRUE(d.reached()) << f.what << ", " << name << ": ended before the caller's instant";
            EXPECT_LT(steady_clock::now() - d.started, wait + 10s) << f.what << ", " << name;
        }
    }
}

TEST(chrono_deadline, no_timed_form_ends_before_the_callers_instant_on_its_own_clock)
{
    expect_no_form_ends_early(25ms);
}

TEST(chrono_deadline, a_timeout_the_utc_clock_reports_early_is_waited_out_on_the_callers_clock)
{
    // Every reading of the library's clock is a second later than the last,
    // so each xtime wait ends at once; the caller's clocks still decide.
    torqa_test::driven_clock racing(torqa::xtime_now(), 1000000000);
    expect_no_form_ends_early(20ms);
}

// The calling thread's CPU time so far, user and kernel, in milliseconds.
double cpu_ms()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 10000.0;
}

TEST(chrono_deadline, a_wait_to_a_steady_deadline_blocks_rather_than_spins)
{
    torqa::timed_mutex timed;
    mutex_test::owning_thread<torqa::timed_mutex> owner(timed);
    ASSERT_TRUE(owner.holding());
    torqa::condition cond;
    torqa::mutex m;
    const std::pair<const char*, std::function<void()>> waits[] = {
        {"timed holder lock_for", [&] { EXPECT_FALSE(torqa::timed_mutex::holder(timed, 300ms)); }},
        {"condition wait_for",
         [&] {
             torqa::mutex::holder h(m);
             EXPECT_EQ(cond.wait_for(h, 300ms), std::cv_status::timeout);
         }},
        {"thread sleep_for", [] { torqa::thread::sleep_for(300ms); }},
    };
    for (const auto& [what, wait] : waits) {
        const double before = cpu_ms();
        wait();
        // A spinning wait would use most of its 300 ms.
        EXPECT_LT(cpu_ms() - before, 150.0) << what;
    }
}

TEST(chrono_deadline, a_past_deadline_still_makes_one_attempt_that_does_not_block)
{
    torqa::timed_mutex m;
    const steady_clock::time_point started = steady_clock::now();
    torqa::timed_mutex::holder by_time_point(m, steady_clock::now() - 1s);
    EXPECT_TRUE(by_time_point);
    by_time_point.unlock();
    EXPECT_TRUE(by_time_point.try_lock_for(-5ms));
    by_time_point.unlock();
    EXPECT_TRUE(by_time_point.try_lock_until(system_clock::time_point()));
    EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(chrono_deadline, a_timed_form_succeeds_as_soon_as_the_mutex_is_free_or_the_condition_holds)
{
    torqa::timed_mutex m;
    mutex_test::owning_thread<torqa::timed_mutex> owner(m);
    ASSERT_TRUE(owner.holding());
    mutex_test::test_thread releaser([&] {
        Sleep(20);
        owner.release();
    });
    torqa::timed_mutex::holder h(m, 30s);
    EXPECT_TRUE(h);
    h.unlock();

    torqa::mutex guard;
    torqa::condition cond;
    bool ready = false;
    mutex_test::test_thread notifier([&] {
        Sleep(20);
        torqa::mutex::holder hold(guard);
        ready = true;
        cond.notify_one();
    });
    torqa::mutex::holder hold(guard);
    const steady_clock::time_point started = steady_clock::now();
    EXPECT_TRUE(cond.wait_for(hold, 30s, [&] { return ready; }));
    EXPECT_LT(steady_clock::now() - started, 10s);
}

TEST(chrono_deadline, a_wait_through_a_free_holder_throws_lock_error)
{
    torqa::mutex m;
    torqa::condition cond;
    torqa::mutex::holder free_holder(m, false);
    EXPECT_THROW(cond.wait_for(free_holder, 1ms), torqa::lock_error);
    EXPECT_THROW(cond.wait_until(free_holder, steady_clock::now(), [] { return true; }), torqa::lock_error);
}

} // namespace

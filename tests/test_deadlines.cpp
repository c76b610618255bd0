// Every timed operation at the edges of its deadline: sleeps to a moment
// away, and deadlines whose nanoseconds lie outside a second, on the real
// clock and on a driven one.
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using torqa::xtime;

const long long billion = 1000000000;

// The instant a record denotes, in nanoseconds since the epoch.
long long instant_of(const xtime& t)
{
    return t.seconds * billion + t.nanoseconds;
}

xtime clock_now()
{
    xtime t{};
    torqa::xtime_get(&t, torqa::xtime_utc);
    return t;
}

xtime at_instant(long long ns)
{
    return xtime{ns / billion, std::int32_t(ns % billion)};
}

long long counter_ns()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return (long long)((long double)count.QuadPart * billion / frequency.QuadPart);
}

// The calling thread's CPU time, user and kernel, in nanoseconds.
long long thread_cpu_ns()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& f) {
        return (long long)((unsigned long long)f.dwHighDateTime << 32 | f.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100;
}

// Deadlines a moment ahead, where the rounded interval is 0 or 1 ms. None
// may return before the clock reads the deadline: by the library's clock,
// and by the performance counter from the clock reading the deadline was
// built on. That reading is the first after the clock moves on; the counter
// readings around the last unmoved reading and the moved one bound how far
// the counter's start can lie after the moment the clock moved (a
// microsecond or two, unless the thread was preempted there), and another
// microsecond covers the clock's 100 ns step and the two timers' rates.
TEST(sleep_to_a_moment_away, never_returns_before_its_deadline)
{
    const long long ahead_us[] = {20,  50,   100,  200,  300,  400,  450,  499,  500,  501, 600,
                                  900, 1000, 1200, 1499, 1500, 1501, 2000, 2500, 3000, 4000};
    const long long step_ns = 1000;
    for (int round = 0; round < 4; ++round) {
        for (long long us : ahead_us) {
            // The clock moves on after the last unmoved reading, so after
            // the counter reading taken just before it.
            long long counter_before = counter_ns();
            xtime unmoved = clock_now();
            xtime start;
            long long counter_start;
            for (;;) {
                const long long counter_now = counter_ns();
                start = clock_now();
                counter_start = counter_ns();
                if (torqa::xtime_compare(start, unmoved) != 0) {
                    break;
                }
                counter_before = counter_now;
                unmoved = start;
            }
            const long long reading_gap_ns = counter_start - counter_before;
            const xtime deadline = at_instant(instant_of(start) + us * 1000);
            torqa::thread::sleep(deadline);
            const long long counted = counter_ns() - counter_start;
            const xtime end = clock_now();
            EXPECT_GE(torqa::xtime_compare(end, deadline), 0)
                << us << " us ahead, " << instant_of(deadline) - instant_of(end) << " ns short";
            EXPECT_GE(counted + reading_gap_ns + step_ns, us * 1000)
                << us << " us ahead, by the counter; the reading gap was " << reading_gap_ns << " ns";
        }
    }
}

// A clock that moves only while the thread really sleeps: a zero-length
// sleep takes no time on it. A deadline under half a millisecond ahead
// rounds to 0, and a pass sleeps 1 ms for it instead of spending the passes.
TEST(sleep_to_a_moment_away, sleeps_1_ms_for_an_interval_that_rounds_to_0)
{
    const xtime start{1700000000, 0};
    for (long long ahead_ns : {100LL, 300000LL, 499900LL}) {
        torqa_test::driven_clock clock(start);
        std::vector<DWORD> sleeps;
        TORQA_HOOK(Sleep)
        sleep_hook("Sleep", [&](DWORD ms) {
            sleeps.push_back(ms);
            clock.set(torqa_test::from_ticks(torqa_test::to_ticks(clock.now()) + ms * 10000ull));
        });
        const xtime deadline{start.seconds, std::int32_t(ahead_ns)};
        torqa::thread::sleep(deadline);
        EXPECT_EQ(sleeps, std::vector<DWORD>{1}) << ahead_ns;
        EXPECT_GE(torqa::xtime_compare(clock.now(), deadline), 0) << ahead_ns;
    }
}

// The timed operations, each given a deadline that nothing meets: the timed
// mutexes are held by another thread, and nobody notifies the condition.
enum class operation { timed_lock, recursive_timed_lock, condition_wait, condition_wait_predicate, sleep };

const char* name_of(operation op)
{
    switch (op) {
    case operation::timed_lock:
        return "timed_mutex";
    case operation::recursive_timed_lock:
        return "recursive_timed_mutex";
    case operation::condition_wait:
        return "condition::timed_wait";
    case operation::condition_wait_predicate:
        return "condition::timed_wait with a predicate";
    case operation::sleep:
        return "thread::sleep";
    }
    return "";
}

struct held_mutexes {
    torqa::timed_mutex plain;
    torqa::recursive_timed_mutex recursive;
};

// Runs `op` to `deadline` on the calling thread; returns whether it
// succeeded.
bool run_to(operation op, const xtime& deadline, held_mutexes& held)
{
    switch (op) {
    case operation::timed_lock: {
        torqa::timed_mutex::holder h(held.plain, deadline);
        return bool(h);
    }
    case operation::recursive_timed_lock: {
        torqa::recursive_timed_mutex::holder h(held.recursive, deadline);
        return bool(h);
    }
    case operation::condition_wait: {
        torqa::mutex m;
        torqa::condition c;
        torqa::mutex::holder h(m);
        return c.timed_wait(h, deadline);
    }
    case operation::condition_wait_predicate: {
        torqa::mutex m;
        torqa::condition c;
        torqa::mutex::holder h(m);
        return c.timed_wait(h, deadline, [] { return false; });
    }
    case operation::sleep:
        torqa::thread::sleep(deadline);
        return false;
    }
    return true;
}

struct deadline_shape {
    std::string what;
    xtime deadline;
};

// Records that denote instants from `earliest` on, within a second of it:
// the same instant spelt with the nanoseconds carrying whole seconds either
// way, and the two extreme nanosecond values.
std::vector<deadline_shape> shapes_from(long long earliest)
{
    std::vector<deadline_shape> shapes;
    const xtime t = at_instant(earliest);
    for (int carried = -2; carried <= 2; ++carried) {
        const long long nanoseconds = t.nanoseconds - carried * billion;
        if (nanoseconds >= INT32_MIN && nanoseconds <= INT32_MAX) {
            shapes.push_back({"seconds " + std::to_string(carried) + " ahead of the instant",
                              xtime{t.seconds + carried, std::int32_t(nanoseconds)}});
        }
    }
    for (long long nanoseconds : {(long long)INT32_MIN, (long long)INT32_MAX}) {
        // The first whole second from which these nanoseconds reach the instant.
        const long long seconds = (earliest - nanoseconds + billion - 1) / billion;
        shapes.push_back({"nanoseconds " + std::to_string(nanoseconds), xtime{seconds, std::int32_t(nanoseconds)}});
    }
    return shapes;
}

// What one waiting thread measured.
struct waited {
    bool succeeded = true;
    long long ended_after_ns = 0; // the clock at the end, less the instant
    long long cpu_ns = -1;
    long long wall_ns = 0;
};

TEST(deadline_shapes, every_timed_operation_waits_for_the_instant_the_fields_denote_without_burning_cpu)
{
    held_mutexes held;
    mutex_test::owning_thread<torqa::timed_mutex> plain_owner(held.plain);
    mutex_test::owning_thread<torqa::recursive_timed_mutex> recursive_owner(held.recursive);
    ASSERT_TRUE(plain_owner.holding());
    ASSERT_TRUE(recursive_owner.holding());
    const operation operations[] = {operation::timed_lock, operation::recursive_timed_lock, operation::condition_wait,
                                    operation::condition_wait_predicate, operation::sleep};
    const long long ahead_ns = 150000000;
    for (const deadline_shape& shape : shapes_from(instant_of(clock_now()) + ahead_ns)) {
        SCOPED_TRACE(shape.what);
        const long long instant = instant_of(shape.deadline);
        std::vector<waited> results(std::size(operations));
        std::vector<std::function<void()>> bodies;
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            bodies.push_back([&, i] {
                const long long cpu_start = thread_cpu_ns();
                const long long wall_start = counter_ns();
                results[i].succeeded = run_to(operations[i], shape.deadline, held);
                results[i].ended_after_ns = instant_of(clock_now()) - instant;
                results[i].wall_ns = counter_ns() - wall_start;
                results[i].cpu_ns = thread_cpu_ns() - cpu_start;
            });
        }
        ASSERT_TRUE(torqa_test::run_together(std::move(bodies)));
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            SCOPED_TRACE(name_of(operations[i]));
            const waited& r = results[i];
            EXPECT_FALSE(r.succeeded);
            EXPECT_GE(r.ended_after_ns, 0);
            // Generous: only a wait that is stuck runs a minute late.
            EXPECT_LT(r.ended_after_ns, 60 * billion);
            // A waiting thread sleeps in the kernel; a spin would use most
            // of its wait.
            EXPECT_LE(r.cpu_ns, 50000000 + r.wall_ns / 5) << "wall " << r.wall_ns << " ns";
        }
    }
    EXPECT_TRUE(plain_owner.join());
    EXPECT_TRUE(recursive_owner.join());
}

} // namespace

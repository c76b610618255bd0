// Conditions: a notification that nobody waits for, a ping-pong between two
// threads (round-trip latency), on all processors and on one, one
// notify_all waking 16 waiters (until the last of them holds the mutex),
// and a bounded queue on a lock and two conditions.
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace torqa_bench {
namespace {

const char* const no_slower = "no slower than the peer";
const char* const half_of_std = "at most half of std's";

// Each kit pairs a condition with its mutex; with_lock runs a body holding
// the mutex and hands it a waiter that waits and notifies through that hold.
// Each has two conditions, for the two sides of a queue; a wait or notify
// names which.
struct torqa_kit {
    torqa::mutex m;
    torqa::condition c[2];
    template <class Body> void with_lock(Body body)
    {
        torqa::mutex::holder hold(m);
        struct {
            torqa_kit& k;
            torqa::mutex::holder& h;
            void wait(int which = 0) { k.c[which].wait(h); }
            void notify_one(int which = 0) { k.c[which].notify_one(); }
            void notify_all() { k.c[0].notify_all(); }
        } w{*this, hold};
        body(w);
    }
};

// std::condition_variable and std::condition_variable_any, on a std::mutex.
template <class Condition> struct std_kit {
    std::mutex m;
    Condition c[2];
    template <class Body> void with_lock(Body body)
    {
        std::unique_lock<std::mutex> hold(m);
        struct {
            std_kit& k;
            std::unique_lock<std::mutex>& h;
            void wait(int which = 0) { k.c[which].wait(h); }
            void notify_one(int which = 0) { k.c[which].notify_one(); }
            void notify_all() { k.c[0].notify_all(); }
        } w{*this, hold};
        body(w);
    }
};

struct win_cs_kit {
    critical_section m;
    CONDITION_VARIABLE c[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};
    template <class Body> void with_lock(Body body)
    {
        std::lock_guard<critical_section> hold(m);
        struct {
            win_cs_kit& k;
            void wait(int which = 0) { SleepConditionVariableCS(&k.c[which], k.m.get(), INFINITE); }
            void notify_one(int which = 0) { WakeConditionVariable(&k.c[which]); }
            void notify_all() { WakeAllConditionVariable(&k.c[0]); }
        } w{*this};
        body(w);
    }
};

struct win_srw_kit {
    srw_lock m;
    CONDITION_VARIABLE c[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};
    template <class Body> void with_lock(Body body)
    {
        std::lock_guard<srw_lock> hold(m);
        struct {
            win_srw_kit& k;
            void wait(int which = 0) { SleepConditionVariableSRW(&k.c[which], k.m.get(), INFINITE, 0); }
            void notify_one(int which = 0) { WakeConditionVariable(&k.c[which]); }
            void notify_all() { WakeAllConditionVariable(&k.c[0]); }
        } w{*this};
        body(w);
    }
};

// A notification on a condition that nobody waits for, as made on every
// state change of a queue whose consumers are busy.
template <class Condition> sampler unheard(bool all)
{
    auto c = std::make_shared<Condition>();
    if (all) {
        return loop([c] { c->notify_all(); });
    }
    return loop([c] { c->notify_one(); });
}

sampler unheard_win(bool all)
{
    auto c = std::make_shared<CONDITION_VARIABLE>();
    InitializeConditionVariable(c.get());
    if (all) {
        return loop([c] { WakeAllConditionVariable(c.get()); });
    }
    return loop([c] { WakeConditionVariable(c.get()); });
}

// n round trips: the main thread hands the turn over and waits for it back.
// A count window, when given, spans exactly the n round trips.
template <class Kit> double ping_pong(std::uint32_t n, count_window* window = nullptr)
{
    Kit kit;
    int turn = 0;
    event ready(true);
    std::thread partner([&] {
        ready.set();
        for (std::uint32_t i = 0; i < n; ++i) {
            kit.with_lock([&](auto& w) {
                while (turn != 1) {
                    w.wait();
                }
                turn = 0;
                w.notify_one();
            });
        }
    });
    ready.wait();
    if (window != nullptr) {
        window->begin();
    }
    const double start = seconds_now();
    for (std::uint32_t i = 0; i < n; ++i) {
        kit.with_lock([&](auto& w) {
            turn = 1;
            w.notify_one();
            while (turn != 0) {
                w.wait();
            }
        });
    }
    const double elapsed = seconds_now() - start;
    partner.join();
    if (window != nullptr) {
        window->end();
    }
    return elapsed;
}

// The ping-pong with the process on one processor. The library reads the
// processors it may use again within 50 ms, so the first round trips wait
// for that.
template <class Kit> double ping_pong_on_one_processor(std::uint32_t n, count_window* window = nullptr)
{
    const one_processor scope;
    Sleep(100);
    return ping_pong<Kit>(n, window);
}

// The bounded queue on a lock and two conditions, as a user writes it.
template <class Kit> double queue(std::uint32_t)
{
    const int not_full = 0;
    const int not_empty = 1;
    Kit kit;
    ring r;
    return bounded_queue_run(
        [&](std::uint32_t value) {
            kit.with_lock([&](auto& w) {
                while (r.full()) {
                    w.wait(not_full);
                }
                r.push(value);
                w.notify_one(not_empty);
            });
        },
        [&] {
            std::uint32_t value = 0;
            kit.with_lock([&](auto& w) {
                while (r.empty()) {
                    w.wait(not_empty);
                }
                value = r.pop();
                w.notify_one(not_full);
            });
            return value;
        });
}

// The same hand-over on the raw kernel semaphores the condition core uses.
double ping_pong_semaphores(std::uint32_t n)
{
    semaphore there, back;
    std::thread partner([&] {
        for (std::uint32_t i = 0; i < n; ++i) {
            there.wait();
            back.release();
        }
    });
    const double start = seconds_now();
    for (std::uint32_t i = 0; i < n; ++i) {
        there.release();
        back.wait();
    }
    const double elapsed = seconds_now() - start;
    partner.join();
    return elapsed;
}

const unsigned waiter_count = 16;

// n times: once all waiters wait, one notify_all; the figure is the time
// until the last waiter has returned from its wait. A count window, when
// given, spans the n rounds from all waiting to all waiting again.
template <class Kit> double wake_all(std::uint32_t n, count_window* window = nullptr)
{
    Kit kit;
    unsigned generation = 0;
    unsigned waiting = 0;
    unsigned woken = 0;
    bool stop = false;
    double woke_at[waiter_count] = {};
    event all_woken(false);
    std::vector<std::thread> waiters;
    for (unsigned i = 0; i < waiter_count; ++i) {
        waiters.emplace_back([&, i] {
            kit.with_lock([&](auto& w) {
                unsigned seen = generation;
                for (;;) {
                    ++waiting;
                    while (generation == seen && !stop) {
                        w.wait();
                    }
                    if (stop) {
                        return;
                    }
                    seen = generation;
                    woke_at[i] = seconds_now();
                    if (++woken == waiter_count) {
                        all_woken.set();
                    }
                }
            });
        });
    }
    auto until_all_wait = [&] {
        for (bool all_wait = false; !all_wait;) {
            kit.with_lock([&](auto&) { all_wait = waiting == waiter_count; });
            if (!all_wait) {
                Sleep(0);
            }
        }
    };
    double total = 0;
    for (std::uint32_t round = 0; round < n; ++round) {
        until_all_wait();
        if (round == 0 && window != nullptr) {
            window->begin();
        }
        double start = 0;
        kit.with_lock([&](auto& w) {
            waiting = 0;
            woken = 0;
            ++generation;
            start = seconds_now();
            w.notify_all();
        });
        all_woken.wait();
        total += *std::max_element(woke_at, woke_at + waiter_count) - start;
    }
    if (window != nullptr) {
        until_all_wait();
        window->end();
    }
    kit.with_lock([&](auto& w) {
        stop = true;
        w.notify_all();
    });
    for (std::thread& t : waiters) {
        t.join();
    }
    return total;
}

// The same wake on the raw kernel semaphore: one release by 16.
double wake_all_semaphore(std::uint32_t n)
{
    semaphore wake;
    semaphore rearm;
    std::atomic<unsigned> waiting{0};
    std::atomic<unsigned> woken{0};
    std::atomic<bool> stop{false};
    double woke_at[waiter_count] = {};
    event all_woken(false);
    std::vector<std::thread> waiters;
    for (unsigned i = 0; i < waiter_count; ++i) {
        waiters.emplace_back([&, i] {
            for (;;) {
                waiting.fetch_add(1);
                wake.wait();
                if (stop.load()) {
                    return;
                }
                woke_at[i] = seconds_now();
                if (woken.fetch_add(1) + 1 == waiter_count) {
                    all_woken.set();
                }
                // A unit of the next round is never taken twice by one waiter.
                rearm.wait();
            }
        });
    }
    double total = 0;
    for (std::uint32_t round = 0; round < n; ++round) {
        while (waiting.load() != waiter_count) {
            Sleep(0);
        }
        waiting.store(0);
        woken.store(0);
        const double start = seconds_now();
        wake.release(waiter_count);
        all_woken.wait();
        total += *std::max_element(woke_at, woke_at + waiter_count) - start;
        rearm.release(waiter_count);
    }
    while (waiting.load() != waiter_count) {
        Sleep(0);
    }
    stop.store(true);
    wake.release(waiter_count);
    for (std::thread& t : waiters) {
        t.join();
    }
    return total;
}

} // namespace

void add_condition_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Conditions";
    for (const bool all : {false, true}) {
        const std::string name = all ? "notify_all" : "notify_one";
        cases.push_back({section,
                         "condition: " + name + " with nobody waiting",
                         {"torqa::condition", unheard<torqa::condition>(all)},
                         {{"std::condition_variable", unheard<std::condition_variable>(all)},
                          {"std::condition_variable_any", unheard<std::condition_variable_any>(all)},
                          {"CONDITION_VARIABLE", unheard_win(all), 1, "no dearer than the OS's condition variable"}}});
    }
    cases.push_back(
        {section,
         "condition: ping-pong between two threads, one round trip",
         {"torqa::condition", [](std::uint32_t n) { return ping_pong<torqa_kit>(n); }},
         {{"kernel semaphores", ping_pong_semaphores},
          {"std::condition_variable", [](std::uint32_t n) { return ping_pong<std_kit<std::condition_variable>>(n); },
           0.5, half_of_std},
          {"std::condition_variable_any",
           [](std::uint32_t n) { return ping_pong<std_kit<std::condition_variable_any>>(n); }},
          {"CONDITION_VARIABLE, critical section", [](std::uint32_t n) { return ping_pong<win_cs_kit>(n); }, 1.0,
           no_slower},
          {"CONDITION_VARIABLE, SRWLOCK", [](std::uint32_t n) { return ping_pong<win_srw_kit>(n); }}}});
    cases.push_back({section,
                     "condition: notify_all waking 16 waiters",
                     {"torqa::condition", [](std::uint32_t n) { return wake_all<torqa_kit>(n); }},
                     {{"kernel semaphore", wake_all_semaphore},
                      {"std::condition_variable",
                       [](std::uint32_t n) { return wake_all<std_kit<std::condition_variable>>(n); }, 0.5, half_of_std},
                      {"std::condition_variable_any",
                       [](std::uint32_t n) { return wake_all<std_kit<std::condition_variable_any>>(n); }},
                      {"CONDITION_VARIABLE, critical section", [](std::uint32_t n) { return wake_all<win_cs_kit>(n); },
                       1.0, no_slower},
                      {"CONDITION_VARIABLE, SRWLOCK", [](std::uint32_t n) { return wake_all<win_srw_kit>(n); }}}});
    cases.push_back(
        {section,
         "condition: ping-pong on one processor, one round trip",
         {"torqa::condition", [](std::uint32_t n) { return ping_pong_on_one_processor<torqa_kit>(n); }},
         {contender(
             "std::condition_variable",
             [](std::uint32_t n) { return ping_pong_on_one_processor<std_kit<std::condition_variable>>(n); }, 1.0,
             "no slower than std on one processor")}});
    cases.push_back(bounded_queue_case(
        section, "condition: bounded queue of 64 slots, 4 producers, 4 consumers, 100,000 items (time per item)",
        {"torqa::mutex, two torqa::conditions", queue<torqa_kit>},
        {contender("std::mutex, two std::condition_variables", queue<std_kit<std::condition_variable>>, 1.0, no_slower),
         contender("SRWLOCK, two CONDITION_VARIABLEs", queue<win_srw_kit>, 1.0, no_slower)}));
}

void add_condition_counts(std::vector<count_case>& counts)
{
    static torqa::condition lonely;
    // Nobody is registered: the notification reads one counter and returns.
    counts.push_back(count_each("condition: notify_one with nobody waiting", 200, 0, 0, [] { lonely.notify_one(); }));
    counts.push_back(count_each("condition: notify_all with nobody waiting", 200, 0, 0, [] { lonely.notify_all(); }));
    // A kernel call only where a thread must sleep: a sleep is a wait and
    // the release that ends it. A round trip whose partner answers within
    // the spin makes none; at most both waits sleep for their wake and the
    // two registrations and two notifications for the admission unit, 12.
    counts.push_back({"condition: ping-pong between two threads, one round trip", 200,
                      [](count_window& window, unsigned n) { ping_pong<torqa_kit>(n, &window); }, 0, 12});
    counts.push_back({"condition: ping-pong on one processor, one round trip", 200,
                      [](count_window& window, unsigned n) { ping_pong_on_one_processor<torqa_kit>(n, &window); }, 0,
                      12});
    // notify_all releases the sleeping waiters' units at once, 1; each of the
    // 16 may sleep again for the next round, 1 each, and 15 of them may
    // sleep for the admission unit while the batch is still open, 2 each.
    counts.push_back({"condition: notify_all waking 16 waiters, who then wait again", 20,
                      [](count_window& window, unsigned n) { wake_all<torqa_kit>(n, &window); }, 0, 47});
    // Per item: a kernel call only where a producer or consumer must sleep
    // (a wait and the release that ends it, on the wake or the admission
    // semaphore); the threads' start and join are counted too.
    counts.push_back({"condition: bounded queue, 4 producers, 4 consumers, per item", 100000,
                      [](count_window& window, unsigned) {
                          window.begin();
                          queue<torqa_kit>(0);
                          window.end();
                      },
                      0, -1});
    // At least one timed wait on the wake semaphore; registration and the
    // counters lock take none uncontended.
    static torqa::mutex m;
    counts.push_back(count_each("condition: timed wait of 1 ms that times out", 50, 1, -1, [] {
        torqa::mutex::holder hold(m);
        if (lonely.timed_wait(hold, deadline_in(1))) {
            throw std::runtime_error("a timed wait nobody notified was woken");
        }
    }));
}

} // namespace torqa_bench

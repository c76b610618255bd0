// Lateness of timed waits that run to their deadline: how long after the
// deadline each wait returns (negative: it returned early).
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace torqa_bench {
namespace {

// One wait of `ms` milliseconds by `wait`, which sets up what it waits on,
// then notes the start, computes its own deadline and waits; returns how
// late it came back.
template <class Wait> sampler lateness(unsigned ms, Wait wait)
{
    // The repeat count the harness passes is ignored: one sample is exactly one wait, and its
    // length comes from `ms` alone. `wait` must fill in both `start` and `end`; leaving them at
    // zero would yield a figure of minus the whole span.
    return [ms, wait](std::uint32_t) {
        double start = 0;
        double end = 0;
        wait(ms, start, end);
        // Seconds past the nominal span: a 5 ms wait that took 0.0062 s gives 0.0012. The divisor
        // is a double because `ms / 1000` in unsigned arithmetic would be 0 for every span used
        // here.
        return end - start - ms / 1000.0;
    };
}

// Callers take `start` before calling this, so the deadline falls slightly after `start` plus
// `ms`, and the cost of reading the clock and adding the span counts towards the lateness.
std::chrono::system_clock::time_point system_deadline(unsigned ms)
{
    return std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
}

// A timed wait on a std:: condition variable that nobody notifies, run to its
// deadline.
template <class Condition> void std_timed_wait(unsigned ms, double& start, double& end)
{
    std::mutex m;
    Condition c;
    // wait_until requires the mutex to be held by the caller. Locking before `start` is noted
    // keeps that cost out of the sample.
    std::unique_lock<std::mutex> hold(m);
    start = seconds_now();
    const auto deadline = system_deadline(ms);
    // A spurious wake-up returns no_timeout and simply waits again. The deadline is absolute, so
    // repeated waits don't lengthen the span.
    while (c.wait_until(hold, deadline) != std::cv_status::timeout) {
    }
    end = seconds_now();
}

} // namespace

// Each span yields three cases: a condition wait, a timed lock of a held mutex and a plain sleep.
// They are gathered in `kinds` first so that the settings they share are applied in one place at
// the end of the loop body.
void add_lateness_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Lateness of timed waits past their deadline";
    for (unsigned ms : {1u, 5u, 20u}) {
        // Longer waits get fewer rounds, which limits the running time: rounds times span is 200
        // ms at 1 ms, 500 ms at 5 ms and 1200 ms at 20 ms, where 200 rounds of 20 ms would come to
        // 4000 ms.
        const unsigned rounds = ms == 1 ? 200 : ms == 5 ? 100 : 60;
        const std::string span = ", " + std::to_string(ms) + " ms";
        std::vector<bench_case> kinds;
        kinds.push_back(
            {section,
             "condition timed wait" + span,
             {"torqa::condition", lateness(ms,
                                           [](unsigned d, double& start, double& end) {
                                               torqa::mutex m;
                                               torqa::condition c;
                                               torqa::mutex::holder hold(m);
                                               start = seconds_now();
                                               // A true result means woken rather than timed out.
                                               // The check comes after `end` is noted, so it adds
                                               // nothing to the figure.
                                               const bool woken = c.timed_wait(hold, deadline_in(d));
                                               end = seconds_now();
                                               if (woken) {
                                                   throw std::runtime_error("a timed wait nobody notified was woken");
                                               }
                                           })},
             {{"kernel semaphore, timeout", lateness(ms,
                                                     [](unsigned d, double& start, double& end) {
                                                         // Local to this one wait, so no other thread can
                                                         // release it. The timeout is passed as a relative
                                                         // span, with no deadline to compute.
                                                         semaphore never;
                                                         start = seconds_now();
                                                         never.wait(d);
                                                         end = seconds_now();
                                                     })},
              {"std::condition_variable", lateness(ms, &std_timed_wait<std::condition_variable>)},
              {"std::condition_variable_any", lateness(ms, &std_timed_wait<std::condition_variable_any>)},
              {"CONDITION_VARIABLE, critical section", lateness(ms, [](unsigned d, double& start, double& end) {
                   critical_section m;
                   CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
                   std::lock_guard<critical_section> hold(m);
                   start = seconds_now();
                   // The timeout is relative to the call, unlike the absolute deadline of the
                   // std:: waits above, so calling this in a loop would start the full span again
                   // after each wake-up.
                   SleepConditionVariableCS(&c, m.get(), d);
                   end = seconds_now();
               })}}});
        kinds.push_back(
            {section,
             "timed lock of a held mutex" + span,
             {"torqa::timed_mutex", lateness(ms,
                                             [](unsigned d, double& start, double& end) {
                                                 torqa::timed_mutex m;
                                                 // The holder is created and destroyed inside the
                                                 // callbacks given to `other`, so that the lock
                                                 // belongs to the other thread. Declaration order
                                                 // matters: `other` is destroyed before `other_hold`
                                                 // and `m`, so both still exist when the unlock
                                                 // callback runs.
                                                 std::optional<torqa::timed_mutex::holder> other_hold;
                                                 held_elsewhere other([&] { other_hold.emplace(m); },
                                                                      [&] { other_hold.reset(); });
                                                 start = seconds_now();
                                                 // The constructor does the timed lock itself. With
                                                 // the mutex held throughout, it should return at the
                                                 // deadline with `hold` testing false.
                                                 torqa::timed_mutex::holder hold(m, deadline_in(d));
                                                 end = seconds_now();
                                                 if (hold) {
                                                     throw std::runtime_error("a timed lock took a held mutex");
                                                 }
                                             })},
             {{"kernel mutex, timeout", lateness(ms,
                                                 [](unsigned d, double& start, double& end) {
                                                     kernel_mutex m;
                                                     // Another thread has to own the mutex: a Win32 mutex
                                                     // is recursive, so a wait by its owner would succeed
                                                     // at once instead of running to the timeout.
                                                     held_elsewhere other([&] { m.lock(); }, [&] { m.unlock(); });
                                                     start = seconds_now();
                                                     WaitForSingleObject(m.handle(), d);
                                                     end = seconds_now();
                                                 })},
              {"std::timed_mutex", lateness(ms, [](unsigned d, double& start, double& end) {
                   std::timed_mutex m;
                   // Held by another thread because calling try_lock_until on a std::timed_mutex
                   // the caller already owns is undefined behaviour.
                   held_elsewhere other([&] { m.lock(); }, [&] { m.unlock(); });
                   start = seconds_now();
                   if (m.try_lock_until(system_deadline(d))) {
                       throw std::runtime_error("try_lock_until took a held lock");
                   }
                   end = seconds_now();
               })}}});
        kinds.push_back({section,
                         "sleep" + span,
                         {"torqa::thread::sleep", lateness(ms,
                                                           [](unsigned d, double& start, double& end) {
                                                               start = seconds_now();
                                                               // Takes an absolute time point, so making the
                                                               // deadline is part of the timed stretch, as it is
                                                               // for sleep_until below; Sleep gets the bare span.
                                                               torqa::thread::sleep(deadline_in(d));
                                                               end = seconds_now();
                                                           })},
                         {{"Sleep", lateness(ms,
                                             [](unsigned d, double& start, double& end) {
                                                 start = seconds_now();
                                                 Sleep(d);
                                                 end = seconds_now();
                                             })},
                          {"std::this_thread::sleep_until", lateness(ms, [](unsigned d, double& start, double& end) {
                               start = seconds_now();
                               std::this_thread::sleep_until(system_deadline(d));
                               end = seconds_now();
                           })}}});
        for (bench_case& c : kinds) {
            // Settings common to the three kinds. The span doubles as the chart's x value, so each
            // kind contributes points at 1, 5 and 20.
            c.calibrated = false;
            c.chart = "lateness";
            c.chart_x = ms;
            c.rounds = rounds;
            // Moving is fine here: `kinds` is local to this span and its elements aren't read
            // again.
            cases.push_back(std::move(c));
        }
    }
}

} // namespace torqa_bench

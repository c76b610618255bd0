// The std::chrono forms of the timed cases next to their xtime forms: timed
// locks and condition waits whose deadline has passed, sleeps to a past
// deadline, and the lateness of a wait run to its deadline. The chrono forms
// convert once per wait and read the caller's clock once after a timeout.
#include "cases.hpp"

#include <torqa/chrono.hpp>
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace torqa_bench {
namespace {

const char* const on_xtime = "the xtime form, within 5%";

using steady = std::chrono::steady_clock;

torqa::xtime past_xtime()
{
    return torqa::xtime_after(-std::chrono::seconds(1));
}

steady::time_point past_steady()
{
    return steady::now() - std::chrono::seconds(1);
}

// A timed lock of a free M through its holder, to a deadline that has
// passed, made once as the mutex cases make theirs.
template <class M, class Deadline> sampler timed_free(Deadline deadline)
{
    auto m = std::make_shared<M>();
    return loop([m, d = deadline()] { typename M::holder hold(*m, d); });
}

// The same on an M that another thread holds for the whole sample.
template <class M, class Deadline> sampler timed_held(Deadline deadline)
{
    return [deadline](std::uint32_t n) {
        M m;
        std::optional<typename M::holder> other_hold;
        held_elsewhere other([&] { other_hold.emplace(m); }, [&] { other_hold.reset(); });
        return loop([&m, d = deadline()] {
            typename M::holder hold(m, d);
            if (hold) {
                throw std::runtime_error("a timed lock took a held mutex");
            }
        })(n);
    };
}

// A timed condition wait, through a held mutex, whose deadline has passed
// (made once, before the loop).
template <class Wait> sampler condition_past(Wait wait)
{
    return [wait](std::uint32_t n) {
        torqa::mutex m;
        torqa::condition c;
        torqa::mutex::holder hold(m);
        return loop([&] {
            if (wait(c, hold)) {
                throw std::runtime_error("a timed wait nobody notified was woken");
            }
        })(n);
    };
}

// How late a wait that nobody ends comes back after `ms` milliseconds.
template <class Wait> sampler lateness(unsigned ms, Wait wait)
{
    return [ms, wait](std::uint32_t) {
        torqa::mutex m;
        torqa::condition c;
        torqa::mutex::holder hold(m);
        const double start = seconds_now();
        if (wait(c, hold, ms)) {
            throw std::runtime_error("a timed wait nobody notified was woken");
        }
        return seconds_now() - start - ms / 1000.0;
    };
}

template <class M>
void add_timed_lock_cases(std::vector<bench_case>& cases, const std::string& section, const std::string& kind)
{
    const auto steady_past = [] { return past_steady(); };
    const auto system_past = [] { return std::chrono::system_clock::now() - std::chrono::seconds(1); };
    const auto zero = [] { return std::chrono::nanoseconds(0); };
    const auto xtime_past = [] { return past_xtime(); };
    cases.push_back({section,
                     kind + ": timed lock with a past deadline, free mutex",
                     {"torqa::" + kind + ", steady_clock time point", timed_free<M>(steady_past)},
                     {contender("torqa::" + kind + ", xtime", timed_free<M>(xtime_past), 1.05, on_xtime),
                      contender("torqa::" + kind + ", system_clock time point", timed_free<M>(system_past)),
                      contender("torqa::" + kind + ", zero duration", timed_free<M>(zero))}});
    cases.push_back({section,
                     kind + ": timed lock with a past deadline, held by another thread",
                     {"torqa::" + kind + ", steady_clock time point", timed_held<M>(steady_past)},
                     {contender("torqa::" + kind + ", xtime", timed_held<M>(xtime_past), 1.05, on_xtime),
                      contender("torqa::" + kind + ", system_clock time point", timed_held<M>(system_past)),
                      contender("torqa::" + kind + ", zero duration", timed_held<M>(zero))}});
}

} // namespace

void add_chrono_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Chrono forms next to the xtime forms";
    add_timed_lock_cases<torqa::timed_mutex>(cases, section, "timed_mutex");
    add_timed_lock_cases<torqa::recursive_timed_mutex>(cases, section, "recursive_timed_mutex");
    cases.push_back(
        {section,
         "condition: timed wait with a past deadline",
         {"torqa::condition, wait_until steady_clock", condition_past([](torqa::condition& c, torqa::mutex::holder& h) {
              return c.wait_until(h, past_steady()) == std::cv_status::no_timeout;
          })},
         {contender("torqa::condition, timed_wait xtime",
                    condition_past(
                        [](torqa::condition& c, torqa::mutex::holder& h) { return c.timed_wait(h, past_xtime()); }),
                    1.05, on_xtime),
          contender("torqa::condition, wait_for zero", condition_past([](torqa::condition& c, torqa::mutex::holder& h) {
                        return c.wait_for(h, std::chrono::nanoseconds(0)) == std::cv_status::no_timeout;
                    }))}});
    cases.push_back(
        {section,
         "thread: sleep to a past deadline",
         {"torqa::thread::sleep_until steady_clock", loop([d = past_steady()] { torqa::thread::sleep_until(d); })},
         {contender("torqa::thread::sleep xtime", loop([d = past_xtime()] { torqa::thread::sleep(d); }), 1.05,
                    on_xtime),
          contender("torqa::thread::sleep_for zero",
                    loop([] { torqa::thread::sleep_for(std::chrono::nanoseconds(0)); })),
          contender("steady_clock::now alone", loop([] { keep(steady::now()); }))}});
    const unsigned ms = 5;
    bench_case late{section,
                    "condition: lateness of a 5 ms timed wait past its deadline",
                    {"torqa::condition, wait_for",
                     lateness(ms,
                              [](torqa::condition& c, torqa::mutex::holder& h, unsigned d) {
                                  return c.wait_for(h, std::chrono::milliseconds(d)) == std::cv_status::no_timeout;
                              })},
                    {contender("torqa::condition, timed_wait xtime",
                               lateness(ms, [](torqa::condition& c, torqa::mutex::holder& h, unsigned d) {
                                   return c.timed_wait(h, deadline_in(d));
                               }))}};
    late.calibrated = false;
    late.rounds = 100;
    cases.push_back(late);
}

} // namespace torqa_bench

// Channels on the real DLL: every push and pop form against an empty, full,
// closed and stopped channel, conservation and order under eight threads
// mixing every form, a close that wakes both sides, items whose moves
// throw, and no kernel call where nobody must sleep.
#include <torqa/channel.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"
#include "sync_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::test_thread;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// A move-only item: after a push the caller can tell whether it still has it.
using item = std::unique_ptr<int>;
using item_channel = torqa::channel<item>;

// How a form that waits meets a state: as every form waits on the channel,
// or on a stop request as well.
enum class waits_on { nothing, deadline, release, release_by_stop };

// One call of a form, and whether its own clock had reached its deadline
// (if it has one) when it returned.
struct call_result {
    // For a push, that the item went in; for a pop, that an item came out.
    bool succeeded;
    // The forms without a deadline put a plain false here, so the value means something only where
    // check_forms expects a wait to a deadline.
    bool deadline_reached;
};

// The wait of the timed forms in the table.
const milliseconds timed_wait(60);

// The steady, system and UTC deadlines of the timed forms, each checked
// against its own clock on return.
template <class Call> call_result steady_timed(Call call)
{
    // The deadline is fixed before the call and the same clock is read again after it, so a call
    // that gives up early by this clock yields false.
    const auto deadline = steady_clock::now() + timed_wait;
    const bool ok = call(deadline);
    return {ok, steady_clock::now() >= deadline};
}
template <class Call> call_result system_timed(Call call)
{
    const auto deadline = system_clock::now() + timed_wait;
    const bool ok = call(deadline);
    return {ok, system_clock::now() >= deadline};
}
template <class Call> call_result xtime_timed(Call call)
{
    const torqa::xtime deadline = torqa::xtime_after(timed_wait);
    const bool ok = call(deadline);
    // A comparison of zero or more means that the UTC clock now reads the deadline or later.
    return {ok, torqa::xtime_compare(torqa::xtime_now(), deadline) >= 0};
}

// A form of push or pop. For a push, `subject` is the caller's item; for a
// pop, it receives what the call took.
struct form {
    const char* name;
    waits_on when_blocked;
    // One signature fits all the forms: those that take no token ignore the last argument, so
    // check_forms can run the whole table in one loop.
    std::function<call_result(item_channel&, item& subject, const torqa::stop_token&)> call;
};

// The table is built at the first call and handed out by reference. check_forms counts the waits
// that run to a deadline and expects four a side, so a timed form added here or in pop_forms
// changes that count too.
const std::vector<form>& push_forms()
{
    static const std::vector<form> forms = {
        {"push", waits_on::release,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             // std::move is only a cast: the item leaves `i` when the channel moves from it. A
             // push that fails before that leaves the pointer with the caller, which check_forms
             // verifies.
             return call_result{c.push(std::move(i)), false};
         }},
        {"try_push", waits_on::nothing,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             return call_result{c.try_push(std::move(i)), false};
         }},
        {"push_for", waits_on::deadline,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             // Taken before the call, so that the measured span covers the whole of it; a duration
             // has no clock of its own, and steady_clock does not jump when the system time is
             // set.
             const auto start = steady_clock::now();
             const bool ok = c.push_for(std::move(i), timed_wait);
             return call_result{ok, steady_clock::now() - start >= timed_wait};
         }},
        {"push_until a steady time", waits_on::deadline,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             // Capturing by reference is enough, because steady_timed runs the lambda before it
             // returns.
             return steady_timed([&](steady_clock::time_point d) { return c.push_until(std::move(i), d); });
         }},
        {"push_until a system time", waits_on::deadline,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             return system_timed([&](system_clock::time_point d) { return c.push_until(std::move(i), d); });
         }},
        {"push_until an xtime", waits_on::deadline,
         [](item_channel& c, item& i, const torqa::stop_token&) {
             return xtime_timed([&](const torqa::xtime& d) { return c.push_until(std::move(i), d); });
         }},
        {"push with a token", waits_on::release_by_stop,
         [](item_channel& c, item& i, const torqa::stop_token& t) {
             return call_result{c.push(std::move(i), t), false};
         }},
    };
    return forms;
}

const std::vector<form>& pop_forms()
{
    // A local of this function, while the table below is static and outlives the call. The lambdas
    // therefore capture it by value; a reference would dangle once pop_forms returned.
    const auto took = [](item& got, std::optional<item> popped) {
        const bool ok = popped.has_value();
        // An empty result leaves `got` as it was. check_forms passes a null pointer and expects it
        // to be null still after a failed pop.
        if (ok) {
            got = std::move(*popped);
        }
        return ok;
    };
    static const std::vector<form> forms = {
        {"pop", waits_on::release,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             return call_result{took(got, c.pop()), false};
         }},
        {"try_pop", waits_on::nothing,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             return call_result{took(got, c.try_pop()), false};
         }},
        {"pop_for", waits_on::deadline,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             const auto start = steady_clock::now();
             const bool ok = took(got, c.pop_for(timed_wait));
             return call_result{ok, steady_clock::now() - start >= timed_wait};
         }},
        {"pop_until a steady time", waits_on::deadline,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             return steady_timed([&](steady_clock::time_point d) { return took(got, c.pop_until(d)); });
         }},
        {"pop_until a system time", waits_on::deadline,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             return system_timed([&](system_clock::time_point d) { return took(got, c.pop_until(d)); });
         }},
        {"pop_until an xtime", waits_on::deadline,
         [took](item_channel& c, item& got, const torqa::stop_token&) {
             return xtime_timed([&](const torqa::xtime& d) { return took(got, c.pop_until(d)); });
         }},
        {"pop with a token", waits_on::release_by_stop,
         [took](item_channel& c, item& got, const torqa::stop_token& t) {
             return call_result{took(got, c.pop(t)), false};
         }},
    };
    return forms;
}

// The states a call can meet, on a channel of two items' capacity that
// holds items 1, 2, ... from the front.
enum class state { one_item, empty, full, closed_with_one, closed_empty, stopped_with_one };

const char* name_of(state s)
{
    switch (s) {
    case state::one_item:
        return "one item";
    case state::empty:
        return "empty";
    case state::full:
        return "full";
    case state::closed_with_one:
        return "closed with one item";
    case state::closed_empty:
        return "closed and empty";
    case state::stopped_with_one:
        return "one item, token stopped";
    }
    // Reached only with a value that is none of the enumerators; it gives the function a result on
    // that path too.
    return "?";
}

// check_forms walks this array, not the enumeration, so a new enumerator is tested only once it is
// listed here as well.
const state every_state[] = {state::one_item,        state::empty,        state::full,
                             state::closed_with_one, state::closed_empty, state::stopped_with_one};

// A channel in state `s`, with a stop source whose token the call gets.
struct scene {
    explicit scene(state s)
        : before(s == state::empty || s == state::closed_empty ? 0
                 : s == state::full                            ? 2
                                                               : 1)
    {
        // try_push does not wait, so if the channel had less room than the state needs, the
        // expectation would fail and the test would not hang.
        for (int i = 1; i <= before; ++i) {
            EXPECT_TRUE(c.try_push(std::make_unique<int>(i)));
        }
        // The close has to follow the filling, because a closed channel refuses a push.
        if (s == state::closed_with_one || s == state::closed_empty) {
            c.close();
        }
        if (s == state::stopped_with_one) {
            // The stop is requested before check_forms fetches the token, so the call under test
            // starts with a token already stopped.
            stop.request_stop();
        }
    }
    // The values left in the channel, front first; it is closed afterwards.
    std::vector<int> drained()
    {
        // Closing discards nothing: the loop below still gets the items held. Where
        // run_and_release has closed the channel already, this second close changes nothing.
        c.close();
        std::vector<int> values;
        while (std::optional<item> i = c.try_pop()) {
            // The first star opens the optional, the second the unique_ptr inside it.
            values.push_back(**i);
        }
        return values;
    }

    // How many items the channel held before the call: 0, 1 or 2. check_forms works out from it
    // whether a form is blocked and what must be left.
    const int before;
    // The capacity must agree with the 2 items of state::full and with the test for a blocked push
    // in check_forms.
    item_channel c{2};
    torqa::stop_source stop;
};

// one_to(2) gives {1, 2}, the contents of a full scene; one_to(0) gives an empty list.
std::vector<int> one_to(int n)
{
    std::vector<int> values;
    for (int i = 1; i <= n; ++i) {
        values.push_back(i);
    }
    return values;
}

// Runs `call` on another thread. A call expected to wait for a release must
// still be waiting after a while; it is then released by a close, or by a
// stop request for a form with a token. Every call must have returned
// within the bound. Returns the call's result and the thread's CPU time.
call_result run_and_release(scene& sc, waits_on expected, const std::function<call_result()>& call, long long& cpu_ms)
{
    // Written by the other thread and read here after the join, so it needs no lock.
    call_result result{false, false};
    event returned;
    test_thread caller([&] {
        const long long cpu_before = sync_test::thread_cpu_ms();
        result = call();
        cpu_ms = sync_test::thread_cpu_ms() - cpu_before;
        // Set last, so that whoever sees the event also finds the result and the CPU time written.
        returned.set();
    });
    if (expected == waits_on::release || expected == waits_on::release_by_stop) {
        // An expectation, not an assertion: after a failure the release and the join below must
        // still run, since the thread uses locals of this function by reference.
        EXPECT_FALSE(returned.wait(held_ms)) << "returned without a release";
        if (expected == waits_on::release) {
            // A form without a token can be ended only through the channel. The token forms are
            // released by the stop alone, with the channel left open, so their return shows that
            // the stop itself woke them.
            sc.c.close();
        } else {
            sc.stop.request_stop();
        }
    }
    EXPECT_TRUE(returned.wait(bound_ms));
    EXPECT_TRUE(caller.join());
    return result;
}

// What a form does in a state: it succeeds, or fails as its kind of wait
// says; a form with a token fails at once on a stopped token.
waits_on failure_of(waits_on form_waits, bool blocked, bool closed, bool stopped)
{
    // Only the token forms look at the stop; for the others the channel's state decides, as if
    // there were no token.
    if (stopped && form_waits == waits_on::release_by_stop) {
        return waits_on::nothing;
    }
    // A closed channel will get no more items and accepts none, so waiting is pointless even when
    // blocked: "pop" on the closed and empty channel gives nothing, not release.
    if (closed || !blocked) {
        return waits_on::nothing;
    }
    // Left for a blocked call on an open channel: "push" on the full one gives release, "push_for"
    // gives deadline and "try_push" gives nothing.
    return form_waits;
}

// Runs every form of one side in every state: what the call gives, how long
// it waits, and what the channel and the caller hold afterwards.
void check_forms(const std::vector<form>& forms, bool pushing)
{
    long long timed_cpu = 0;
    long long timed_calls = 0;
    for (const form& f : forms) {
        for (const state s : every_state) {
            SCOPED_TRACE(std::string(f.name) + ", " + name_of(s));
            scene sc(s);
            const bool closed = s == state::closed_with_one || s == state::closed_empty;
            // The stopped state counts as stopped for the token form alone. Plain "pop" in that
            // state is expected to take item 1, just as in the state with one item.
            const bool stopped = s == state::stopped_with_one && f.when_blocked == waits_on::release_by_stop;
            // True also for a pop on the closed and empty channel; failure_of then turns that into
            // a failure without a wait.
            const bool blocked = pushing ? sc.before == 2 : sc.before == 0;
            // A close bars pushes but not pops of what is still held. With one item in a closed
            // channel, a pop succeeds and a push fails although there is room.
            const bool succeeds = !stopped && !blocked && !(closed && pushing);
            const waits_on expected =
                succeeds ? waits_on::nothing : failure_of(f.when_blocked, blocked, closed, stopped);
            // The value 9 differs from the scene's 1 and 2, so the drained list shows whether and
            // where the pushed item went in.
            item subject = pushing ? std::make_unique<int>(9) : nullptr;
            long long cpu = 0;
            const torqa::stop_token token = sc.stop.get_token();
            const call_result r = run_and_release(
                sc, expected, [&] { return f.call(sc.c, subject, token); }, cpu);
            EXPECT_EQ(r.succeeded, succeeds);
            // Starts as what the scene held and is adjusted to the outcome: a push of 9 onto {1}
            // must leave {1, 9}, a pop from {1, 2} must leave {2}.
            std::vector<int> left = one_to(sc.before);
            if (pushing && succeeds) {
                EXPECT_EQ(subject, nullptr) << "an item that went in is still the caller's";
                left.push_back(9);
            } else if (pushing) {
                // An assertion, because the next line dereferences the pointer. It returns from
                // the function, so the remaining forms and states are not run after such a
                // failure.
                ASSERT_NE(subject, nullptr) << "a failed push lost the caller's item";
                EXPECT_EQ(*subject, 9);
            } else if (succeeds) {
                ASSERT_NE(subject, nullptr);
                EXPECT_EQ(*subject, 1) << "not the oldest item";
                left.erase(left.begin());
            } else {
                EXPECT_EQ(subject, nullptr);
            }
            // Met once for each timed form: in the full state for a push, in the empty state for a
            // pop. In the other states it succeeds or fails at once.
            if (expected == waits_on::deadline) {
                EXPECT_TRUE(r.deadline_reached) << "gave up before its deadline";
                timed_cpu += cpu;
                ++timed_calls;
            }
            // Comes last because drained() empties and closes the channel.
            EXPECT_EQ(sc.drained(), left);
        }
    }
    // The timed waits slept rather than spun.
    EXPECT_EQ(timed_calls, 4);
    // Four waits of 60 ms make 240 ms, so the limit is 120 ms of CPU time. Waits that spun
    // throughout would use about twice that.
    EXPECT_LT(timed_cpu, timed_calls * timed_wait.count() / 2);
}

TEST(channel, every_push_form_goes_in_fails_at_once_at_its_deadline_or_when_released_and_keeps_a_failed_item)
{
    check_forms(push_forms(), true);
}

TEST(channel, every_pop_form_takes_the_oldest_fails_at_once_at_its_deadline_or_when_released_and_takes_nothing_then)
{
    check_forms(pop_forms(), false);
}

// Each form that waits, blocked with a deadline or stop far off, is woken
// by the other side's call: a push for a popper, a pop for a pusher.
TEST(channel, a_push_wakes_a_blocked_popper_and_a_pop_a_blocked_pusher_in_every_waiting_form)
{
    // Nobody requests a stop on this source, so a token form in this test can return only through
    // the other side's call or the close.
    const torqa::stop_source live;
    // Called when the form runs, so the minute counts from the start of that wait and not from the
    // building of the table.
    const auto in_a_minute = [] { return torqa::xtime_after(std::chrono::minutes(1)); };
    const std::vector<std::function<std::optional<item>(item_channel&)>> pops = {
        [](item_channel& c) { return c.pop(); },
        [](item_channel& c) { return c.pop_for(std::chrono::minutes(1)); },
        [&](item_channel& c) { return c.pop_until(in_a_minute()); },
        [&](item_channel& c) { return c.pop(live.get_token()); },
    };
    // The loop below indexes both tables with one counter bounded by the size of `pops`, so the
    // two must keep the same length, now four.
    const std::vector<std::function<bool(item_channel&, item&)>> pushes = {
        [](item_channel& c, item& i) { return c.push(std::move(i)); },
        [](item_channel& c, item& i) { return c.push_for(std::move(i), std::chrono::minutes(1)); },
        [](item_channel& c, item& i) {
            return c.push_until(std::move(i), system_clock::now() + std::chrono::minutes(1));
        },
        [&](item_channel& c, item& i) { return c.push(std::move(i), live.get_token()); },
    };
    for (std::size_t f = 0; f < pops.size(); ++f) {
        SCOPED_TRACE("form " + std::to_string(f));
        item_channel c(1);
        // Stays null if the popper comes back with nothing, which the assertion after the join
        // reports.
        item got;
        event returned;
        test_thread popper([&] {
            if (std::optional<item> i = pops[f](c)) {
                got = std::move(*i);
            }
            returned.set();
        });
        // With the channel empty, the popper must still be waiting when the item is pushed;
        // otherwise the test would show nothing about a wake.
        EXPECT_FALSE(returned.wait(held_ms));
        EXPECT_TRUE(c.push(std::make_unique<int>(3)));
        EXPECT_TRUE(returned.wait(bound_ms)) << "the popper was not woken";
        // If the wake was missed, the close lets the popper return, so that the join does not wait
        // for a minute or for good.
        c.close();
        EXPECT_TRUE(popper.join());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, 3);

        item_channel d(1);
        // Fills the single place, so the pusher below has to wait.
        ASSERT_TRUE(d.try_push(std::make_unique<int>(1)));
        item mine = std::make_unique<int>(2);
        bool pushed = false;
        event in;
        test_thread pusher([&] {
            pushed = pushes[f](d, mine);
            in.set();
        });
        EXPECT_FALSE(in.wait(held_ms));
        // Takes item 1 and so makes the room the pusher waits for.
        EXPECT_TRUE(d.try_pop().has_value());
        EXPECT_TRUE(in.wait(bound_ms)) << "the pusher was not woken";
        // Frees a pusher that missed its wake. Its push then returns false, so the check of
        // `pushed` still tells this from a proper wake.
        d.close();
        EXPECT_TRUE(pusher.join());
        EXPECT_TRUE(pushed);
        // A closed channel gives up what it holds, and finding 2 here shows that the item went in
        // before the close.
        const std::optional<item> left = d.try_pop();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(**left, 2);
    }
}

// A stop source that a stopper thread replaces now and then, stopping the
// one it replaces: calls with its tokens are stopped at any moment of their
// wait.
class rotating_stop {
public:
    torqa::stop_token token()
    {
        // rotate() swaps m_current from another thread, so the token is taken under the same
        // mutex.
        torqa::mutex::holder h(m_mutex);
        return m_current.get_token();
    }
    void rotate()
    {
        // Starts as a fresh source, which the swap puts in place. It is declared outside the inner
        // block so that it outlives the lock.
        torqa::stop_source old;
        {
            torqa::mutex::holder h(m_mutex);
            std::swap(old, m_current);
        }
        // Requested with the mutex free, so threads asking for a token are not held up by it.
        // Tokens taken before the swap are stopped; later ones belong to the fresh source.
        old.request_stop();
    }

private:
    torqa::mutex m_mutex;
    torqa::stop_source m_current;
};

TEST(channel, eight_threads_mixing_every_form_deliver_each_item_once_and_each_producers_in_order)
{
    constexpr int producers = 4;
    constexpr int consumers = 4;
    constexpr int each = 250;
    // Less room than there are producers, so the producers also meet a full channel and have to
    // wait.
    torqa::channel<int> c(3);
    rotating_stop stops;
    std::atomic<int> producing{producers};
    // One list for each consumer, written by that thread alone and read after the joins, so no
    // lock is needed.
    std::vector<std::vector<int>> taken(consumers);
    {
        std::vector<std::unique_ptr<test_thread>> threads;
        for (int p = 0; p < producers; ++p) {
            threads.push_back(std::make_unique<test_thread>([&, p] {
                for (int s = 0; s < each; ++s) {
                    // The value carries its origin: producer 2 at step 3 sends 2 * 250 + 3 = 503,
                    // and 503 / 250 gives 2 again.
                    const int value = p * each + s;
                    // Every seventh step tries the form that does not wait. If it succeeds, the
                    // item is in and the step ends, since sending it again would duplicate it; if
                    // not, the same value goes on to a waiting form.
                    if (s % 7 == 0 && c.try_push(value)) {
                        continue;
                    }
                    // Adding the producer's number shifts the cycle, so producers at the same step
                    // use different forms.
                    switch ((s + p) % 4) {
                    case 0:
                        // Has no deadline or token to fail on, and the close comes only after all
                        // producers are done, so it must succeed.
                        EXPECT_TRUE(c.push(value));
                        break;
                    case 1:
                        // Retrying is sound only if a push that timed out put nothing in; an item
                        // that went in all the same would be counted twice below.
                        while (!c.push_for(value, milliseconds(1))) {
                        }
                        break;
                    case 2:
                        while (!c.push_until(value, torqa::xtime_after(milliseconds(1)))) {
                        }
                        break;
                    default:
                        // A new token for each attempt: one that has been stopped fails at once,
                        // so repeating the call with it on a full channel would loop without end.
                        while (!c.push(value, stops.token())) {
                        }
                    }
                }
                // Counted down after the producer's last push; at zero the stopper closes the
                // channel.
                producing.fetch_sub(1);
            }));
        }
        for (int k = 0; k < consumers; ++k) {
            threads.push_back(std::make_unique<test_thread>([&, k] {
                for (int i = 0;; ++i) {
                    std::optional<int> got;
                    switch ((i + k) % 5) {
                    case 0:
                        // Waits with no limit of its own; on an empty channel at the end, the
                        // stopper's close is what releases it.
                        got = c.pop();
                        break;
                    case 1:
                        got = c.pop_for(milliseconds(1));
                        break;
                    case 2:
                        got = c.pop_until(steady_clock::now() + milliseconds(1));
                        break;
                    case 3:
                        got = c.try_pop();
                        break;
                    default:
                        got = c.pop(stops.token());
                    }
                    if (got) {
                        taken[k].push_back(*got);
                    } else if (c.closed() && c.size() == 0) {
                        // An empty result alone does not mean the end, as a timeout, a stop or
                        // try_pop gives one too. closed() is read before size(): once closed, no
                        // item can come in, so a size of 0 is final. The other way round, an item
                        // and then the close could slip in between the readings and the item would
                        // be left behind.
                        return;
                    }
                }
            }));
        }
        threads.push_back(std::make_unique<test_thread>([&] {
            while (producing.load() > 0) {
                Sleep(2);
                stops.rotate();
            }
            // Comes after every producer's last push, so no push meets a closed channel, and it
            // lets the consumers empty the channel and leave.
            c.close();
        }));
        for (auto& t : threads) {
            EXPECT_TRUE(t->join());
        }
    }
    std::vector<int> times_taken(producers * each, 0);
    for (const std::vector<int>& values : taken) {
        // Starts afresh for each consumer, because the lists of two consumers have no common
        // order. The -1 lets value 0, the first of producer 0, pass the check.
        std::vector<int> last(producers, -1);
        for (const int v : values) {
            // The two assertions guard the indexing below against a value no producer sent.
            ASSERT_GE(v, 0);
            ASSERT_LT(v, producers * each);
            ++times_taken[v];
            EXPECT_GT(v, last[v / each]) << "a producer's items came out of order";
            last[v / each] = v;
        }
    }
    for (int v = 0; v < producers * each; ++v) {
        // A count of 0 would be a lost item, 2 a duplicated one.
        EXPECT_EQ(times_taken[v], 1) << "item " << v;
    }
    EXPECT_EQ(c.size(), 0u);
}

// Threads blocked on one side each; the close reaches all of them at once.
TEST(channel, a_close_wakes_every_blocked_pusher_and_popper_and_nothing_is_lost)
{
    const auto in_a_minute = [] { return torqa::xtime_after(std::chrono::minutes(1)); };
    item_channel full(1);
    ASSERT_TRUE(full.try_push(std::make_unique<int>(0)));
    item_channel empty(1);
    torqa::stop_source live;
    // The plain push is listed twice, as is the plain pop below, so the close must also wake more
    // than one waiter of the same form.
    const std::vector<std::function<bool(item&)>> pushes = {
        [&](item& i) { return full.push(std::move(i)); },
        [&](item& i) { return full.push(std::move(i)); },
        [&](item& i) { return full.push_for(std::move(i), std::chrono::minutes(1)); },
        [&](item& i) { return full.push_until(std::move(i), in_a_minute()); },
        [&](item& i) { return full.push(std::move(i), live.get_token()); },
    };
    const std::vector<std::function<std::optional<item>()>> pops = {
        [&] { return empty.pop(); },
        [&] { return empty.pop(); },
        [&] { return empty.pop_for(std::chrono::minutes(1)); },
        [&] { return empty.pop_until(in_a_minute()); },
        [&] { return empty.pop(live.get_token()); },
    };
    std::atomic<int> returned{0};
    std::vector<item> kept(pushes.size());
    std::vector<bool> pushed(pushes.size(), true);
    std::vector<bool> popped(pops.size(), true);
    {
        std::vector<std::unique_ptr<test_thread>> threads;
        for (std::size_t i = 0; i < pushes.size(); ++i) {
            // Set before its thread starts. The values 1 to 5 differ from the 0 already in the
            // channel, so a pusher's item that went in would be told apart.
            kept[i] = std::make_unique<int>(int(i) + 1);
            threads.push_back(std::make_unique<test_thread>([&, i] {
                pushed[i] = pushes[i](kept[i]);
                returned.fetch_add(1);
            }));
        }
        for (std::size_t i = 0; i < pops.size(); ++i) {
            threads.push_back(std::make_unique<test_thread>([&, i] {
                popped[i] = pops[i]().has_value();
                returned.fetch_add(1);
            }));
        }
        Sleep(held_ms);
        // All ten calls must still be blocked here, or the closes would have fewer threads to
        // wake.
        EXPECT_EQ(returned.load(), 0);
        EXPECT_TRUE(full.close());
        EXPECT_TRUE(empty.close());
        // close() returns true to the call that closes the channel and false to a later one.
        EXPECT_FALSE(full.close());
        for (auto& t : threads) {
            EXPECT_TRUE(t->join());
        }
    }
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        EXPECT_FALSE(pushed[i]) << "push " << i;
        ASSERT_NE(kept[i], nullptr) << "push " << i << " lost its item";
        EXPECT_EQ(*kept[i], int(i) + 1);
    }
    for (std::size_t i = 0; i < pops.size(); ++i) {
        EXPECT_FALSE(popped[i]) << "pop " << i;
    }
    // The closed channel still gives what it held, then nothing, at once.
    std::optional<item> last = full.pop();
    ASSERT_TRUE(last.has_value());
    // Item 0 and then nothing: none of the five blocked pushers slipped an item in.
    EXPECT_EQ(**last, 0);
    EXPECT_FALSE(full.pop().has_value());
    // The pop above has freed the only place, so it is the close and not a lack of room that
    // refuses this push.
    EXPECT_FALSE(full.try_push(std::make_unique<int>(7)));
}

struct move_failed {};

// An item whose move constructor throws on the move that its countdown,
// shared by the item's copies, reaches zero at; others copy the value.
struct fragile {
    fragile(int v, int* countdown)
        : value(v)
        , moves_to_failure(countdown)
    {
    }
    fragile(fragile&& other)
        : value(other.value)
        , moves_to_failure(other.moves_to_failure)
    {
        // Throws at exactly zero, hence once per setting: with 1 the next move throws, and the one
        // after takes the count to -1 and goes through. The constructor leaves the source
        // unchanged, so an item whose move threw keeps its value.
        if (--*moves_to_failure == 0) {
            throw move_failed();
        }
    }
    // Without assignment, an item can change place only through the counting constructor, so no
    // move escapes the countdown.
    fragile& operator=(fragile&&) = delete;

    int value;
    // Not owned: the integer belongs to the test and must outlive the items that point to it.
    int* moves_to_failure;
};

using fragile_channel = torqa::channel<fragile>;

TEST(channel, an_item_whose_move_throws_stays_with_the_pusher_or_in_the_channel_and_the_channel_goes_on)
{
    const std::vector<std::function<bool(fragile_channel&, fragile&)>> pushes = {
        [](fragile_channel& c, fragile& f) { return c.push(std::move(f)); },
        [](fragile_channel& c, fragile& f) { return c.try_push(std::move(f)); },
        [](fragile_channel& c, fragile& f) { return c.push_for(std::move(f), milliseconds(bound_ms)); },
        [](fragile_channel& c, fragile& f) { return c.push_until(std::move(f), torqa::xtime_after(milliseconds(1))); },
        [](fragile_channel& c, fragile& f) { return c.push(std::move(f), torqa::stop_source().get_token()); },
    };
    const std::vector<std::function<std::optional<fragile>(fragile_channel&)>> pops = {
        [](fragile_channel& c) { return c.pop(); },
        [](fragile_channel& c) { return c.try_pop(); },
        [](fragile_channel& c) { return c.pop_for(milliseconds(bound_ms)); },
        [](fragile_channel& c) { return c.pop_until(system_clock::now() + milliseconds(1)); },
        [](fragile_channel& c) { return c.pop(torqa::stop_source().get_token()); },
    };
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        SCOPED_TRACE("form " + std::to_string(i));
        fragile_channel c(2);
        // At 1, the move into the channel is the one that throws.
        int countdown = 1;
        fragile f(7, &countdown);
        EXPECT_THROW(pushes[i](c, f), move_failed);
        // The failed push must leave no half-made item in the count.
        EXPECT_EQ(c.size(), 0u);
        EXPECT_EQ(f.value, 7);
        countdown = 2; // the push's move goes through, the pop's throws
        EXPECT_TRUE(pushes[i](c, f));
        // The push took the count from 2 to 1, and this pop's move takes it to 0. The item must
        // then still be in the channel, so a pop may remove it only after the move has succeeded.
        EXPECT_THROW(pops[i](c), move_failed);
        EXPECT_EQ(c.size(), 1u);
        // This move takes the count to -1 and goes through, so the item left by the failed pop can
        // be taken.
        const std::optional<fragile> out = pops[i](c);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->value, 7);
        EXPECT_EQ(c.size(), 0u);
    }
}

// Of two threads blocked on one side, the one woken for an item or for room
// has its move fail: the wake must reach the other one all the same.
TEST(channel, a_waiter_whose_move_throws_hands_its_wake_on)
{
    {
        fragile_channel c(1);
        int countdown = 2; // the push's move, then the first pop's
        std::atomic<int> threw{0};
        std::atomic<int> got{0};
        // Declared after the channel and the counters its threads use, so it is destroyed before
        // them.
        std::vector<std::unique_ptr<test_thread>> poppers;
        for (int i = 0; i < 2; ++i) {
            poppers.push_back(std::make_unique<test_thread>([&] {
                try {
                    // Three times the bound, longer than the polling loop below waits, so that a
                    // popper's own timeout does not stand in for a missed wake.
                    if (const std::optional<fragile> f = c.pop_for(milliseconds(3 * bound_ms))) {
                        got.fetch_add(f->value);
                    }
                } catch (const move_failed&) {
                    threw.fetch_add(1);
                }
            }));
        }
        Sleep(held_ms);
        EXPECT_TRUE(c.push(fragile(5, &countdown)));
        // One popper adds the item's value 5 and the other adds 1 for its exception, so a sum of 6
        // means that both are done.
        for (int waited = 0; got.load() + threw.load() < 6 && waited < int(bound_ms); waited += 10) {
            Sleep(10);
        }
        EXPECT_EQ(threw.load(), 1);
        EXPECT_EQ(got.load(), 5) << "the item stayed in the channel with a popper blocked";
        // Releases a popper that is still blocked if the wake was not handed on.
        c.close();
    }
    {
        fragile_channel c(1);
        // High enough that the item filling the channel does not throw, either going in or coming
        // out.
        int plenty = 1000;
        ASSERT_TRUE(c.try_push(fragile(1, &plenty)));
        // A countdown of its own for each pusher, so the first move of both fails: the first must
        // pass the room on, and the second must fail as well.
        int first_move_fails[2] = {1, 1};
        std::atomic<int> threw{0};
        std::vector<std::unique_ptr<test_thread>> pushers;
        for (int i = 0; i < 2; ++i) {
            pushers.push_back(std::make_unique<test_thread>([&, i] {
                fragile mine(10 + i, &first_move_fails[i]);
                try {
                    // The result is not needed: a pusher that times out or is released by the
                    // close does not throw, and so leaves `threw` below 2.
                    c.push_for(std::move(mine), milliseconds(3 * bound_ms));
                } catch (const move_failed&) {
                    EXPECT_EQ(mine.value, 10 + i);
                    threw.fetch_add(1);
                }
            }));
        }
        Sleep(held_ms);
        // One pop frees one place and yet must reach both pushers in turn, since the first to wake
        // does not use it.
        ASSERT_TRUE(c.try_pop().has_value());
        for (int waited = 0; threw.load() < 2 && waited < int(bound_ms); waited += 10) {
            Sleep(10);
        }
        EXPECT_EQ(threw.load(), 2) << "room stayed free with a pusher blocked";
        // Neither item went in, so the place is still free.
        EXPECT_EQ(c.size(), 0u);
        c.close();
    }
}

TEST(channel, an_unbounded_channel_never_waits_to_push_and_keeps_the_order)
{
    torqa::channel<std::string> c(torqa::unbounded);
    // An unbounded channel reports the largest std::size_t as its capacity.
    EXPECT_EQ(c.capacity(), std::numeric_limits<std::size_t>::max());
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        const std::string text = std::to_string(i);
        // The odd items go in with the epoch as deadline, long past: a push that finds room
        // succeeds whatever its deadline.
        ASSERT_TRUE(i % 2 == 0 ? c.try_push(text) : c.push_until(text, torqa::xtime{0, 0}));
    }
    EXPECT_EQ(c.size(), std::size_t(n));
    EXPECT_TRUE(c.close());
    // Refused because of the close, as this channel has no limit to run into.
    EXPECT_FALSE(c.push("late"));
    for (int i = 0; i < n; ++i) {
        std::optional<std::string> text = c.pop();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, std::to_string(i));
    }
    EXPECT_FALSE(c.pop().has_value());
    EXPECT_EQ(torqa::channel<int>(5).capacity(), 5u);
}

TEST(channel, a_push_with_room_and_a_pop_of_an_item_make_no_kernel_call_in_any_form)
{
    // Channels and stop source are made before the hooks, so whatever their construction calls is
    // not counted.
    torqa::channel<int> bounded(4);
    torqa::channel<int> unbounded(torqa::unbounded);
    const torqa::stop_source live;
    TORQA_HOOK(WaitForSingleObject) waits("WaitForSingleObject", torqa_test::pass_through(waits));
    TORQA_HOOK(ReleaseSemaphore) releases("ReleaseSemaphore", torqa_test::pass_through(releases));
    TORQA_HOOK(ReleaseMutex) unlocks("ReleaseMutex", torqa_test::pass_through(unlocks));
    for (torqa::channel<int>* c : {&bounded, &unbounded}) {
        // Each round fills the bounded channel to exactly its 4 places and empties it again, then
        // passes one more item through, so no call meets a full or an empty channel that would
        // make it wait.
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(c->push(1));
            EXPECT_TRUE(c->try_push(2));
            EXPECT_TRUE(c->push_for(3, milliseconds(50)));
            EXPECT_TRUE(c->push(4, live.get_token()));
            EXPECT_EQ(c->pop(), 1);
            EXPECT_EQ(c->try_pop(), 2);
            EXPECT_EQ(c->pop_until(torqa::xtime_after(milliseconds(50))), 3);
            EXPECT_EQ(c->pop(live.get_token()), 4);
            EXPECT_TRUE(c->push_until(5, steady_clock::now() + milliseconds(50)));
            EXPECT_EQ(c->pop_for(milliseconds(50)), 5);
            EXPECT_EQ(c->size(), 0u);
            EXPECT_FALSE(c->closed());
        }
    }
    EXPECT_EQ(waits.calls(), 0);
    EXPECT_EQ(releases.calls(), 0);
    EXPECT_EQ(unlocks.calls(), 0);
}

} // namespace

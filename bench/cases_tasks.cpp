// Tasks: a round trip through a pool, bursts of posts and submits, promise
// hand-offs, async, and the lateness of a timer, against the standard's
// async and promise, a pool written here on a std::mutex and a
// std::condition_variable, a std::thread per task and the system's pool
// (TrySubmitThreadpoolCallback); and the kernel calls of the paths that
// should make none or one.
#include "cases.hpp"

#include <torqa/future.hpp>
#include <torqa/thread_pool.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace torqa_bench {
namespace {

// The pool a user writes first: one queue of std::function under a mutex,
// workers waiting on a condition variable, and a count of the tasks left
// for wait_idle.
class cv_pool {
public:
    // Workers start in the body, once every member is built, because work() uses the lock, the
    // queue and the flags at once.
    explicit cv_pool(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            m_workers.emplace_back([this] { work(); });
        }
    }
    // Tasks still queued are run before this returns: a worker leaves only when it finds the queue
    // empty, and the joins wait for that.
    ~cv_pool()
    {
        {
            // The flag changes under the lock so that no worker can test its predicate, miss the
            // change and then sleep through notify_all, which would leave the join waiting for
            // good.
            const std::lock_guard<std::mutex> hold(m_lock);
            m_ending = true;
        }
        m_ready.notify_all();
        for (std::thread& t : m_workers) {
            t.join();
        }
    }
    cv_pool(const cv_pool&) = delete;
    cv_pool& operator=(const cv_pool&) = delete;

    // Task and count go in under one lock, so wait_idle cannot see a queued task that is not yet
    // counted. A posted task must not throw: the exception would leave work() and end the process.
    void post(std::function<void()> task)
    {
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_tasks.push_back(std::move(task));
            ++m_left;
        }
        // Notifying after the unlock spares the woken worker from running straight into a held
        // lock.
        m_ready.notify_one();
    }
    // A packaged_task can only be moved while std::function needs a copyable callable, so the
    // queue holds a lambda with a shared_ptr to the task. What fn throws is kept for the future's
    // get and does not reach work().
    template <class F> std::future<std::invoke_result_t<F>> submit(F fn)
    {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
        std::future<std::invoke_result_t<F>> result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }
    // Waits for running tasks as well as queued ones, since m_left falls only after a task has
    // returned. Posts from other threads in the meantime prolong the wait.
    void wait_idle()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_idle.wait(hold, [this] { return m_left == 0; });
    }

private:
    // The lock is held throughout the loop except while waiting and while a task runs.
    void work()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_ready.wait(hold, [this] { return m_ending || !m_tasks.empty(); });
            // The wait ends with an empty queue only when m_ending is set; with tasks left, an
            // ending pool goes on working.
            if (m_tasks.empty()) {
                return;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Running the task unlocked lets the workers overlap and lets a task post to its own
            // pool without deadlock.
            hold.unlock();
            task();
            hold.lock();
            // With two tasks taken by two workers the queue is already empty while m_left is 2; it
            // goes to 1, then 0, and only the second worker notifies. The task object dies at the
            // end of this pass with the lock held, so its captures are gone before wait_idle
            // returns, and their destructors must not call the pool.
            if (--m_left == 0) {
                m_idle.notify_all();
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    // Tasks queued or running, guarded by m_lock.
    std::size_t m_left = 0;
    bool m_ending = false;
    std::vector<std::thread> m_workers;
};

// The system's pool: a callback that sets an event, or counts down to one.
struct system_pool_work {
    std::atomic<long> left{0};
    event done{false};
    // The system calls back through a plain function pointer, so the object comes in as the
    // context.
    static void CALLBACK run(PTP_CALLBACK_INSTANCE, void* context)
    {
        auto* const self = static_cast<system_pool_work*>(context);
        // fetch_sub returns the value before the subtraction: for a count of 3 the callbacks see
        // 3, 2 and 1, and the one that sees 1 is the last and sets the event.
        if (self->left.fetch_sub(1) == 1) {
            self->done.set();
        }
    }
    // Runs one batch at a time, since left and done are shared by its callbacks. The count must be
    // at least 1: with 0 no callback would ever set the event.
    void submit(long count)
    {
        // The whole count is stored before the first callback is submitted; counting up along the
        // way would let an early callback reach zero and end the wait too soon.
        left = count;
        for (long i = 0; i < count; ++i) {
            if (!TrySubmitThreadpoolCallback(&run, this, nullptr)) {
                throw std::runtime_error("TrySubmitThreadpoolCallback failed");
            }
        }
        done.wait();
    }
};

const char* const goal = "the tasks' goal";

// Throws instead of asserting, so the results are checked in builds with NDEBUG too.
void check(bool right, const char* what)
{
    if (!right) {
        throw std::runtime_error(what);
    }
}

// The pool is built before the clock starts and destroyed after the elapsed time is worked out, so
// neither is timed.
sampler torqa_round_trip(unsigned threads)
{
    return [threads](std::uint32_t n) {
        torqa::thread_pool pool(threads);
        const double start = seconds_now();
        for (std::uint32_t i = 0; i < n; ++i) {
            // Each get finishes before the next submit, so at most one task is in flight, whatever
            // the size of the pool.
            check(pool.submit([] { return 1; }).get() == 1, "a task's result went wrong");
        }
        return seconds_now() - start;
    };
}

sampler cv_round_trip(unsigned threads)
{
    return [threads](std::uint32_t n) {
        cv_pool pool(threads);
        const double start = seconds_now();
        for (std::uint32_t i = 0; i < n; ++i) {
            check(pool.submit([] { return 1; }).get() == 1, "a task's result went wrong");
        }
        return seconds_now() - start;
    };
}

// A ping-pong of fresh promise pairs: each round trip is two hand-offs from
// a thread that sets to one that waits.
template <class Promise, class Future> double hand_offs(std::uint32_t n)
{
    // A promise can be set only once, so every round needs its own pair. All are made before the
    // clock starts, which leaves only set and get in the time.
    std::vector<Promise> ping(n);
    std::vector<Promise> pong(n);
    std::vector<Future> ping_got;
    std::vector<Future> pong_got;
    for (std::uint32_t i = 0; i < n; ++i) {
        ping_got.push_back(ping[i].get_future());
        pong_got.push_back(pong[i].get_future());
    }
    std::atomic<bool> running{false};
    std::thread partner([&] {
        running = true;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Adding 1 shows that the value went through both threads: 5 goes out on ping and must
            // come back as 6 on pong.
            pong[i].set_value(ping_got[i].get() + 1);
        }
    });
    // The clock starts once the partner runs, so its start is not timed.
    while (!running) {
        Sleep(0);
    }
    const double start = seconds_now();
    for (std::uint32_t i = 0; i < n; ++i) {
        ping[i].set_value(int(i));
        check(pong_got[i].get() == int(i) + 1, "a hand-off's value went wrong");
    }
    const double took = seconds_now() - start;
    partner.join();
    // n rounds hold 2n hand-offs, so half the time is that of n hand-offs, the unit a sampler's n
    // stands for here.
    return took / 2;
}

// n bursts of posts, each followed by wait_idle, on a pool of 4.
template <class Pool> sampler post_bursts(unsigned burst)
{
    return [burst](std::uint32_t n) {
        Pool pool(4);
        std::atomic<unsigned> ran{0};
        const double start = seconds_now();
        for (std::uint32_t b = 0; b < n; ++b) {
            for (unsigned i = 0; i < burst; ++i) {
                // Relaxed order is enough, as the counter guards no other data and is compared
                // only after the last wait_idle.
                pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            }
            // Inside the timed part, so the time covers running the tasks and not just queueing
            // them, and each burst starts on an idle pool.
            pool.wait_idle();
        }
        const double took = seconds_now() - start;
        // Both sides are unsigned and wrap alike, so the test holds even for a product past 32
        // bits. For n = 3 and a burst of 2000 it expects 6000.
        check(ran == n * burst, "a post was lost");
        return took;
    };
}

// n bursts of submits on a pool of 4, each followed by every get.
template <class Pool, class Future> sampler submit_bursts(unsigned burst)
{
    return [burst](std::uint32_t n) {
        Pool pool(4);
        // Sized before the clock starts and reused by each burst, so growing the vector is not
        // timed.
        std::vector<Future> results(burst);
        const double start = seconds_now();
        for (std::uint32_t b = 0; b < n; ++b) {
            for (unsigned i = 0; i < burst; ++i) {
                // The index is captured by value and returned, so a result delivered to the wrong
                // future is noticed.
                results[i] = pool.submit([i] { return i; });
            }
            for (unsigned i = 0; i < burst; ++i) {
                check(results[i].get() == i, "a task's result went wrong");
            }
        }
        return seconds_now() - start;
    };
}

} // namespace

void add_task_cases(std::vector<bench_case>& cases, bool quick)
{
    // The bursts of 20,000; a tenth of that in the quick mode, which only
    // has to run.
    const unsigned burst = quick ? 2000 : 20000;
    const std::string section = "Tasks";
    cases.push_back({section,
                     "submit one task and wait for it, pool of 4",
                     {"torqa::thread_pool", torqa_round_trip(4)},
                     {{"cv pool of 4", cv_round_trip(4), 0.6, goal},
                      {"TrySubmitThreadpoolCallback + event", loop([] {
                           // Static, so the event is made once and not on each timed operation.
                           static system_pool_work work;
                           work.submit(1);
                       }),
                       1.0, goal}}});
    cases.push_back({section,
                     "submit one task and wait for it, pool of 1",
                     {"torqa::thread_pool", torqa_round_trip(1)},
                     {{"cv pool of 1", cv_round_trip(1), 0.4, goal}}});
    // Built as a named object because per_unit has to be set before the case is moved into the
    // list.
    bench_case posts{section,
                     "20,000 posts, then wait_idle, pool of 4 (time per post)",
                     {"torqa::thread_pool", post_bursts<torqa::thread_pool>(burst)},
                     {{"cv pool of 4", post_bursts<cv_pool>(burst), 1.0, goal},
                      {"TrySubmitThreadpoolCallback",
                       [burst](std::uint32_t n) {
                           system_pool_work work;
                           const double start = seconds_now();
                           for (std::uint32_t b = 0; b < n; ++b) {
                               // Returns only when the whole burst has run, the counterpart of the
                               // posts followed by wait_idle.
                               work.submit(long(burst));
                           }
                           return seconds_now() - start;
                       },
                       0.1, goal}}};
    // One operation of these samplers is a whole burst, while the title speaks of time per post;
    // burst is the divisor between them.
    posts.per_unit = burst;
    cases.push_back(std::move(posts));
    bench_case submits{
        section,
        "20,000 submits with futures, then every get, pool of 4 (time per task)",
        {"torqa::thread_pool", submit_bursts<torqa::thread_pool, torqa::future<unsigned>>(burst)},
        {{"cv pool of 4 with packaged_task", submit_bursts<cv_pool, std::future<unsigned>>(burst), 0.7, goal}}};
    submits.per_unit = burst;
    cases.push_back(std::move(submits));
    cases.push_back({section,
                     "promise: set, then get, one thread",
                     {"torqa::promise", loop([] {
                          // The promise is made anew in each operation, so creating and releasing
                          // its shared state is part of the time. The value is set before get,
                          // which therefore has nothing to wait for.
                          torqa::promise<int> p;
                          torqa::future<int> f = p.get_future();
                          p.set_value(1);
                          keep(f.get());
                      })},
                     {{"std::promise", loop([] {
                           std::promise<int> p;
                           std::future<int> f = p.get_future();
                           p.set_value(1);
                           keep(f.get());
                       }),
                       1.0, goal}}});
    cases.push_back({section,
                     "promise: set on one thread, get waiting on another",
                     {"torqa::promise", &hand_offs<torqa::promise<int>, torqa::future<int>>},
                     {{"std::promise", &hand_offs<std::promise<int>, std::future<int>>, 0.5, goal}}});
    // std::async is given launch::async because its default policy may defer the function and run
    // it inside get, without another thread.
    cases.push_back(
        {section,
         "async(f).get()",
         {"torqa::async", loop([] { keep(torqa::async([] { return 1; }).get()); })},
         {{"std::async", loop([] { keep(std::async(std::launch::async, [] { return 1; }).get()); }), 0.1, goal},
          {"a std::thread per task", loop([] {
               // A plain int will do, since join orders the thread's write before the read.
               int result = 0;
               std::thread([&result] { result = 1; }).join();
               keep(result);
           }),
           0.1, goal}}});
    for (unsigned ms : {1u, 5u}) {
        bench_case late{section,
                        "post_after lateness, " + std::to_string(ms) + " ms",
                        {"torqa::thread_pool::post_after",
                         [ms](std::uint32_t) {
                             // Both delays share this one pool, as the loop's lambda is a single
                             // type with a single static. Its worker is thus not started anew for
                             // each sample.
                             static torqa::thread_pool pool(1);
                             torqa::promise<double> ran;
                             torqa::future<double> at = ran.get_future();
                             // Read before post_after, so the cost of setting the timer counts as
                             // lateness.
                             const double start = seconds_now();
                             const torqa::timer t = pool.post_after(std::chrono::milliseconds(ms),
                                                                    [&ran] { ran.set_value(seconds_now()); });
                             // The callback sends its own clock reading, which keeps the wake of
                             // this thread out of the result. For 5 ms, a callback 6.2 ms after
                             // start gives 0.0012 s. The divisor is a double because integer
                             // division would turn the delay into 0.
                             const double late = at.get() - start - ms / 1000.0;
                             check(late >= 0, "a timer ran early");
                             return late;
                         }},
                        {{"Sleep", [ms](std::uint32_t) {
                              // Here the clock is read by the sleeping thread itself once it
                              // wakes. The result is not checked for being negative, as Sleep
                              // works in system ticks and can end a little early.
                              const double start = seconds_now();
                              Sleep(ms);
                              return seconds_now() - start - ms / 1000.0;
                          }}}};
        // The sampler ignores n and returns the lateness of a single timer, so raising n would not
        // lengthen a run.
        late.calibrated = false;
        late.chart = "lateness";
        late.chart_x = ms;
        late.rounds = ms == 1 ? 200 : 100;
        cases.push_back(std::move(late));
    }
}

void add_task_counts(std::vector<count_case>& counts)
{
    // The worker is awake, running a task that waits for the submits: the
    // queue's lock and no wake.
    counts.push_back({"thread_pool: a submit while its worker is awake", 200,
                      [](count_window& window, unsigned n) {
                          torqa::thread_pool pool(1);
                          event go(true);
                          // Keeps the only worker inside this task during the window, so it
                          // neither runs the submitted tasks nor goes to sleep on the empty queue.
                          pool.post([&go] { go.wait(); });
                          std::vector<torqa::future<void>> queued;
                          // Without this the vector would grow inside the window, and its
                          // allocations could add kernel calls to the count.
                          queued.reserve(n);
                          // Gives the worker time to take the task and block in it before counting
                          // starts.
                          Sleep(20);
                          window.begin();
                          for (unsigned i = 0; i < n; ++i) {
                              queued.push_back(pool.submit([] {}));
                          }
                          window.end();
                          // Comes after the window, so this signal is not counted, and before the
                          // gets, which would otherwise wait for good on the blocked worker.
                          go.set();
                          // Once these return, the worker has left go.wait(), which matters
                          // because go is destroyed before the pool.
                          for (torqa::future<void>& f : queued) {
                              f.get();
                          }
                      },
                      0, 0});
    counts.push_back(
        count_each("future: get of a ready state", 200, 0, 0, [] { keep(torqa::make_ready_future(1).get()); }));
    counts.push_back(count_each("promise: set_value with nobody waiting", 200, 0, 0, [] {
        torqa::promise<int> p;
        p.set_value(1);
    }));
    // The waiter's one wait on its event, and the setter's one signal.
    counts.push_back({"future: a get that blocks, and the set that wakes it", 20,
                      [](count_window& window, unsigned n) {
                          const auto round = [] {
                              torqa::promise<int> p;
                              torqa::future<int> f = p.get_future();
                              std::thread setter([&p] {
                                  // Leaves the main thread time to block in get before the value
                                  // is set; a value set earlier would skip the wait being counted.
                                  Sleep(5);
                                  p.set_value(1);
                              });
                              keep(f.get());
                              // The setter refers to p, a local of this round, so it must end
                              // before the round does.
                              setter.join();
                          };
                          // The first makes this thread's wait event.
                          round();
                          window.begin();
                          for (unsigned i = 0; i < n; ++i) {
                              round();
                          }
                          window.end();
                      },
                      2, 2});
}

} // namespace torqa_bench

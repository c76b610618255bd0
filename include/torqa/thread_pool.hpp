/// @file
/// A pool of worker threads that runs tasks by priority, its timers, and
/// `async` on the process's default pool.
///
///     torqa::thread_pool pool(4);
///     torqa::future<int> f = pool.submit([](int a, int b) { return a + b; }, 2, 3);
///     pool.post(torqa::task_priority::high, [] { flush_logs(); });
///     torqa::timer tick = pool.post_every(std::chrono::seconds(1), [] { sample(); });
///     int five = f.get();
///     tick.cancel();
///     // ~thread_pool: every queued task runs, then the workers are joined
///
/// Nothing is lost: a task's exception reaches its future, and one that
/// escapes a post()ed task or a timer's callback goes to the task handler
/// (set_task_exception_handler()) with the pool's name; the worker lives on.
/// A task dropped before it ran (cancel_pending(), request_stop()) leaves
/// its future ready with task_cancelled.
///
/// Nested waits never deadlock: a worker that blocks in get(), wait() or a
/// timed wait on the future of a task still queued in its own pool takes
/// that task out of the queue and runs it itself, and only that one, before
/// it waits. So a task may submit work to its own pool and wait for it, in
/// a pool of one thread, and recursively.
///
/// In the debug DLL, a blocking wait on a future counts for the lock checks
/// as taking the task's completion, and a worker running the task as
/// holding it, so that the checks report a wait cycle (a task waiting for a
/// future while it holds a mutex that the awaited task takes, or two tasks
/// waiting for each other) as a lock order inversion, with both call sites.
#ifndef TORQA_THREAD_POOL_HPP
#define TORQA_THREAD_POOL_HPP

#include <torqa/chrono.hpp>
#include <torqa/condition.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/future.hpp>
#include <torqa/mutex.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/xtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace torqa {

class timer;

/// A task's level: higher levels run first, and tasks of one level in the
/// order they were queued.
enum class task_priority { low, normal, high };

/// How a pool is made.
struct pool_options {
    /// Its workers: 0 for one per processor in the process's affinity mask
    /// (at least 1).
    unsigned threads = 0;
    /// Its name (copied): workers are named "<name> #1", "<name> #2", ...,
    /// and the task handler is given it.
    const char* name = "torqa pool";
    /// Run on every worker as it starts, before any task; an exception it
    /// throws goes to the task handler.
    std::function<void()> on_start;
    /// Run on every worker as it ends, after its last task; an exception it
    /// throws goes to the task handler.
    std::function<void()> on_exit;
};

namespace detail {

class pool_impl;

/// The time a timer is due, on `steady_clock`.
using timer_clock = std::chrono::steady_clock;

/// What the library keeps of a timer; the callable's part is the header's.
/// One reference is the timer object's, one the pool's until the timer is
/// done.
class TORQA_API timer_core : public task_node, private noncopyable {
public:
    using call_function = void (*)(timer_core* self);
    using destroy_function = void (*)(timer_core* self) noexcept;

    timer_core(timer_clock::time_point due, timer_clock::duration period, call_function call,
               destroy_function destroy) noexcept;

    void release() noexcept;

private:
    friend class pool_impl;
    friend class torqa::timer;
    friend class torqa::thread_pool;

    static void act(task_node* self, action what) noexcept;

    std::atomic<long> m_references{2};
    std::atomic<int> m_status;
    timer_clock::time_point m_start;
    timer_clock::time_point m_due;
    timer_clock::duration m_period;
    std::uint32_t m_runner = 0;
    timer_core* m_next_due = nullptr;
    pool_impl* m_pool = nullptr;
    call_function m_call;
    destroy_function m_destroy;
};

template <class F> class timer_job : public timer_core {
public:
    template <class G>
    timer_job(timer_clock::time_point due, timer_clock::duration period, G&& fn)
        : timer_core(due, period, &call, &destroy)
        , m_fn(std::forward<G>(fn))
    {
    }

private:
    static void call(timer_core* self) { static_cast<timer_job*>(self)->m_fn(); }
    static void destroy(timer_core* self) noexcept { delete static_cast<timer_job*>(self); }
    F m_fn;
};

/// A callable and its arguments, decay-copied; run once as rvalues, with
/// the pool's stop token first where the callable takes one.
template <class F, class... Args> class launch {
public:
    static constexpr bool takes_token = std::is_invocable_v<F, stop_token, Args...>;
    using result =
        std::conditional_t<takes_token, std::invoke_result<F, stop_token, Args...>, std::invoke_result<F, Args...>>;
    static_assert(takes_token || std::is_invocable_v<F, Args...>,
                  "torqa::thread_pool: the callable cannot be invoked with rvalue copies of the arguments given");

    template <class G, class... A>
    explicit launch(G&& fn, A&&... args)
        : m_fn(std::forward<G>(fn))
        , m_args(std::forward<A>(args)...)
    {
    }

    decltype(auto) operator()(const thread_pool& pool);

private:
    F m_fn;
    std::tuple<Args...> m_args;
};

template <class F, class... Args> using launch_of = launch<std::decay_t<F>, std::decay_t<Args>...>;
template <class F, class... Args> using launch_result = typename launch_of<F, Args...>::result::type;

/// A submitted task and the state it completes, in one allocation.
template <class R, class Launch> class pool_job : public future_state<R>, public task_node {
public:
    pool_job(Launch&& work, const thread_pool& pool)
        : future_state<R>(&destroy)
        , m_work(std::move(work))
        , m_owner(&pool)
    {
        m_act = &act;
        m_state = this;
    }

private:
    static void destroy(state_core* self) noexcept
    {
        delete static_cast<pool_job*>(static_cast<future_state<R>*>(self));
    }
    static void act(task_node* node, action what) noexcept
    {
        pool_job* const self = static_cast<pool_job*>(node);
        switch (what) {
        case action::run:
            self->claim();
            self->store_result([self] { return self->m_work(*self->m_owner); });
            return;
        case action::cancel:
            self->cancel();
            return;
        case action::dispose:
            self->release(false);
            return;
        }
    }

    Launch m_work;
    const thread_pool* m_owner;
};

/// A posted task: nothing waits for it; what escapes it goes to the worker.
template <class Launch> class post_job : public task_node {
public:
    post_job(Launch&& work, const thread_pool& pool)
        : m_work(std::move(work))
        , m_owner(&pool)
    {
        m_act = &act;
    }

private:
    static void act(task_node* node, action what)
    {
        post_job* const self = static_cast<post_job*>(node);
        if (what == action::run) {
            self->m_work(*self->m_owner);
        } else if (what == action::dispose) {
            delete self;
        }
    }

    Launch m_work;
    const thread_pool* m_owner;
};

} // namespace detail

/// A timer made by thread_pool::post_after(), post_at() or post_every(). It
/// runs whether or not its object is kept: destroying the object does not
/// cancel it. Movable, not copyable.
class TORQA_API timer {
public:
    /// No timer: active() false, cancel() does nothing. Never throws.
    timer() noexcept;
    /// Takes over `other`'s timer. Never throws.
    timer(timer&& other) noexcept;
    /// Lets go of its own timer (without cancelling it) and takes over
    /// `other`'s. Never throws.
    timer& operator=(timer&& other) noexcept;
    /// Not copyable.
    timer(const timer&) = delete;
    /// Not copyable.
    timer& operator=(const timer&) = delete;
    /// Lets go of the timer without cancelling it. Never throws.
    ~timer();

    /// Stops the timer: returns true when it stopped a run that had not
    /// started (a run due, or queued for a worker); false when there was none
    /// (the timer had run, was cancelled, or had stopped by an exception).
    /// When a run is in progress on another thread, waits for it to end;
    /// called from the timer's own callback it returns at once. Either way no
    /// run starts after it returns. Must not race with the destruction of the
    /// timer's pool. Never throws.
    // NOLINTNEXTLINE(bugprone-exception-escape): its one wait is through a holder that holds its mutex.
    bool cancel() noexcept;

    /// True while the timer may still run: not cancelled, not run (a
    /// periodic one: not stopped). Never throws.
    bool active() const noexcept;

private:
    friend class thread_pool;
    explicit timer(detail::timer_core* core) noexcept;

    detail::timer_core* m_core;
};

/// A pool of worker threads. It can be neither copied nor moved. All
/// operations may be called from any thread at once, the pool's own workers
/// included, but for the destructor.
class TORQA_API thread_pool : private detail::noncopyable {
    // The forms without a priority take anything else first.
    template <class F> using unless_priority = std::enable_if_t<!std::is_same_v<std::decay_t<F>, task_priority>>;

public:
    /// `threads` workers, 0 for one per processor of the process (at least
    /// 1), named "torqa pool #1", ... Throws thread_resource_error when a
    /// worker, its wake event or the pool's lock cannot be made; then every
    /// worker started is ended and joined, and nothing is left behind.
    explicit thread_pool(unsigned threads = 0);

    /// A pool made as `options` says; throws as the other constructor does.
    explicit thread_pool(const pool_options& options);

    /// Drains, then joins: every queued task runs, also those that tasks
    /// queue meanwhile; timers not yet due are dropped. Must not be called by
    /// one of the pool's own workers.
    ~thread_pool();

    /// Queues `fn(args...)` at `priority` and returns the future of its
    /// result (what it throws included). The callable and the arguments are
    /// decay-copied here and invoked as rvalues; a callable that takes a
    /// stop_token first receives the pool's token. Once request_stop() has
    /// been called, the task is cancelled at once: its future holds
    /// task_cancelled. Wakes one sleeping worker where none is awake. Throws
    /// what the copies throw and the allocator's exception; nothing is
    /// queued then.
    template <class F, class... Args> auto submit(task_priority priority, F&& fn, Args&&... args)
    {
        using R = detail::launch_result<F, Args...>;
        using job = detail::pool_job<R, detail::launch_of<F, Args...>>;
        auto* const made =
            new job(detail::launch_of<F, Args...>(std::forward<F>(fn), std::forward<Args>(args)...), *this);
        made->m_level = static_cast<unsigned char>(priority);
        made->set_pool(this, made);
        made->take_future();
        made->acquire(true);
        future<R> result(made);
        detail::enqueue(*this, made);
        return result;
    }

    /// submit() at the normal priority.
    template <class F, class... Args, class = unless_priority<F>> auto submit(F&& fn, Args&&... args)
    {
        return submit(task_priority::normal, std::forward<F>(fn), std::forward<Args>(args)...);
    }

    /// Queues `fn(args...)` as submit() does, without a future: what escapes
    /// it goes to the task handler on the worker, with the pool's name, and
    /// the first such exception is kept for exception(); the worker lives
    /// on. Dropped at once after request_stop().
    template <class F, class... Args> void post(task_priority priority, F&& fn, Args&&... args)
    {
        using job = detail::post_job<detail::launch_of<F, Args...>>;
        auto* const made =
            new job(detail::launch_of<F, Args...>(std::forward<F>(fn), std::forward<Args>(args)...), *this);
        made->m_level = static_cast<unsigned char>(priority);
        detail::enqueue(*this, made);
    }

    /// post() at the normal priority.
    template <class F, class... Args, class = unless_priority<F>> void post(F&& fn, Args&&... args)
    {
        post(task_priority::normal, std::forward<F>(fn), std::forward<Args>(args)...);
    }

    /// Runs `fn()` on a worker once `delay` has passed on `steady_clock`,
    /// never before. Throws thread_resource_error when the pool's timer
    /// thread cannot be started (at its first timer), and the allocator's
    /// exception.
    template <class Rep, class Period, class F>
    timer post_after(const std::chrono::duration<Rep, Period>& delay, F&& fn)
    {
        return schedule(detail::steady_deadline(delay), detail::timer_clock::duration::zero(), std::forward<F>(fn));
    }

    /// Runs `fn()` on a worker once `Clock` has reached `due`, never before;
    /// a time point of another clock than steady_clock, and an xtime, are
    /// turned into the time left to them now.
    template <class Clock, class Duration, class F>
    timer post_at(const std::chrono::time_point<Clock, Duration>& due, F&& fn)
    {
        const std::chrono::nanoseconds left = detail::nanoseconds_until(due, Clock::now());
        return post_after(left, std::forward<F>(fn));
    }

    /// post_at() a UTC xtime.
    template <class F> timer post_at(const xtime& due, F&& fn)
    {
        return post_at(to_time_point(due), std::forward<F>(fn));
    }

    /// Runs `fn()` on a worker at a fixed rate: run k (from 1) is due at the
    /// call's time plus k times `period` on `steady_clock`, never before.
    /// Runs that come due while one is running or queued are skipped, never
    /// made up for in a burst. It runs until cancelled or until the pool
    /// ends; a callback that throws goes to the task handler once, and the
    /// timer stops. `period` must be positive.
    template <class Rep, class Period, class F>
    timer post_every(const std::chrono::duration<Rep, Period>& period, F&& fn)
    {
        const auto step = std::chrono::ceil<detail::timer_clock::duration>(detail::ceil_nanoseconds(period));
        return schedule(detail::timer_clock::now() + step, step, std::forward<F>(fn));
    }

    /// Waits until nothing is queued or running (true) or the UTC clock has
    /// reached `deadline` (false, never before it). Throws lock_error, in
    /// every build, when called by one of the pool's own workers, which would
    /// wait for itself.
    bool wait_idle_until(const xtime& deadline);

    /// wait_idle_until() a time point of any clock; never false before
    /// `Clock` has reached it.
    template <class Clock, class Duration>
    bool wait_idle_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return detail::until(deadline, [this](const xtime& t) { return wait_idle_until(t); });
    }

    /// wait_idle_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool wait_idle_for(const std::chrono::duration<Rep, Period>& timeout)
    {
        return wait_idle_until(detail::steady_deadline(timeout));
    }

    /// Waits without limit until nothing is queued or running. Throws
    /// lock_error as wait_idle_until() does.
    void wait_idle();

    /// Drops every queued task (timers' queued runs included, which stops
    /// those timers) and returns how many. Their futures become ready with
    /// task_cancelled; running tasks go on. Never throws.
    std::size_t cancel_pending() noexcept;

    /// Requests a stop on the pool's stop source, so that the tokens of the
    /// running tasks see it, cancels the queue as cancel_pending() does, and
    /// from then on cancels every task at once as it is submitted (and drops
    /// every post()ed one and every timer). Never throws.
    void request_stop() noexcept;

    /// A token of the pool's stop source. Never throws.
    stop_token get_stop_token() const noexcept;

    /// The first exception that escaped a post()ed task or a timer's
    /// callback; null when none did. Never throws.
    std::exception_ptr exception() const noexcept;

    /// The number of workers. Never throws.
    unsigned size() const noexcept;
    /// The number of tasks queued and not yet started. Never throws.
    std::size_t queued() const noexcept;
    /// The pool's name. Never throws.
    const char* name() const noexcept;
    /// True when the calling thread is one of the pool's workers. Never
    /// throws.
    bool contains_this_thread() const noexcept;

private:
    friend class detail::state_core;
    friend class detail::pool_impl;

    template <class F> timer schedule(detail::timer_clock::time_point due, detail::timer_clock::duration period, F&& fn)
    {
        auto* const made = new detail::timer_job<std::decay_t<F>>(due, period, std::forward<F>(fn));
        timer made_timer(made);
        start_timer(made);
        return made_timer;
    }

    // Hands `core` to the timer thread, started at the first timer.
    void start_timer(detail::timer_core* core);
    // Takes `task` out of the queue and runs it here, when the calling thread
    // is a worker of this pool and the task is still queued.
    bool run_here(detail::task_node* task) noexcept;

    std::shared_ptr<const std::string> m_origin;
    detail::pool_impl* m_impl;
};

template <class F, class... Args> decltype(auto) detail::launch<F, Args...>::operator()(const thread_pool& pool)
{
    return std::apply(
        [this, &pool](Args&... args) -> decltype(auto) {
            if constexpr (takes_token) {
                return std::invoke(std::move(m_fn), pool.get_stop_token(), std::move(args)...);
            } else {
                static_cast<void>(pool);
                return std::invoke(std::move(m_fn), std::move(args)...);
            }
        },
        m_args);
}

/// The pool that async() uses: made on first use, one worker per processor,
/// named "torqa default pool". It is never destroyed: at process exit the
/// system ends its workers before torqa.dll's detach, so nothing is joined
/// under the loader's lock, and tasks still queued then never run; wait for
/// their futures (or wait_idle()) before the process ends. It keeps
/// torqa.dll loaded until the process ends, since its workers run its code.
/// Throws as the pool's constructor does, on every call until it can be made.
TORQA_API thread_pool& default_pool();

/// Runs `fn(args...)` as a task of default_pool() and returns its future,
/// as thread_pool::submit() does. The future's destructor never blocks.
template <class F, class... Args> auto async(F&& fn, Args&&... args)
{
    return default_pool().submit(std::forward<F>(fn), std::forward<Args>(args)...);
}

} // namespace torqa

#endif

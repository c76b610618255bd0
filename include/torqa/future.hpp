/// @file
/// Results handed from one thread to another: `promise` and
/// `packaged_task` store a value or an exception once, `future` and
/// `shared_future` wait for it and take it.
///
///     torqa::promise<int> p;
///     torqa::future<int> f = p.get_future();
///     torqa::thread producer([q = std::move(p)]() mutable { q.set_value(42); });
///     int v = f.get();                                    // 42, once it is set
///     torqa::future<std::string> s = torqa::make_ready_future(7).then(
///         [](torqa::future<int> r) { return std::to_string(r.get()); });
///
/// Misuse throws `std::future_error` with the standard's codes, so code
/// written for the standard's futures catches it: `no_state` for an operation
/// on a future or promise without a state (default-constructed, moved from,
/// or a future already read by get()), `future_already_retrieved` for a
/// second get_future(), `promise_already_satisfied` for a second set or a
/// second call of a packaged task. A promise or packaged task destroyed
/// before it stored anything stores `broken_promise`, which releases every
/// thread waiting for it.
///
/// Nothing is ever lost silently: an exception stored in a state that nobody
/// retrieved (by get() or exception()) is passed to the process's task
/// handler (set_task_exception_handler()) once, when the state's last future
/// goes, or when it is stored if none is left. A value, a retrieved
/// exception, a broken promise and a cancelled task call nothing.
///
/// Costs: a state is one allocation and owns no kernel object. A get() of a
/// ready state and a set that nobody waits for make no kernel call. A thread
/// that must block sleeps on its own wait object, an event it makes at its
/// first blocking wait and keeps until it ends: one kernel call to sleep, and
/// the setter makes one to wake it. A thread that cannot make its event (the
/// system has none left) waits by sleeping a millisecond at a time instead,
/// so that a wait never fails.
#ifndef TORQA_FUTURE_HPP
#define TORQA_FUTURE_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/xtime.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace torqa {

class thread_pool;
template <class T> class future;
template <class T> class shared_future;

/// What the timed waits return: `ready` or `timeout`; never `deferred`.
using future_status = std::future_status;

/// Stored in the future of a pool's task that was dropped before it ran
/// (thread_pool::cancel_pending(), thread_pool::request_stop()). A
/// `std::runtime_error`, neither a `std::future_error` nor a
/// `std::logic_error`, so that it is told from a broken promise. what() is
/// "task cancelled".
class TORQA_API task_cancelled : public std::runtime_error {
public:
    /// Throws the allocator's exception if the message cannot be stored.
    task_cancelled();
    /// Copies the message; throws nothing.
    task_cancelled(const task_cancelled& other);
    /// Copies the message; throws nothing.
    task_cancelled& operator=(const task_cancelled& other);
    /// Throws nothing.
    ~task_cancelled() override;
};

/// What set_task_exception_handler() takes: called with an exception that
/// nobody retrieved, and the name of the pool whose task stored it (null
/// for one stored by a promise, a packaged task or a continuation run
/// outside a pool).
using task_exception_handler = void (*)(std::exception_ptr lost, const char* origin);

/// Makes `handler` the process's handler of exceptions that nobody
/// retrieved from a state, and of those that escape a pool's post()ed task
/// or timer callback, and returns the one it replaces. The handler is called
/// on the thread where the exception is found lost: the one that drops the
/// state's last future, or the worker of the task. An exception that the
/// handler throws is dropped. Null calls nothing. The first handler, the
/// default, prints one line with the exception's `what()` to standard error
/// in the debug DLL, and does nothing in the release one. May be called from
/// any thread at any time. Never throws.
TORQA_API task_exception_handler set_task_exception_handler(task_exception_handler handler) noexcept;

namespace detail {

class state_core;

/// One piece of work queued in a pool: a task, a continuation that runs as
/// one, or a timer's run. The pool calls `act` once with `run` or `cancel`,
/// then once with `dispose`.
struct task_node {
    enum class action { run, cancel, dispose };
    task_node* m_prev = nullptr;
    task_node* m_next = nullptr;
    void (*m_act)(task_node* self, action what) = nullptr;
    /// The state the task completes, null for a post()ed task.
    state_core* m_state = nullptr;
    /// Whether it is in its pool's queue; read and written under the pool's
    /// lock.
    bool m_queued = false;
    /// Its level (task_priority).
    unsigned char m_level = 1;
};

/// Called once the state it waits on is ready, on the thread that made it
/// so, outside the state's lock, or at once on the registering thread when
/// the state is ready already.
struct continuation_node {
    continuation_node* m_next = nullptr;
    void (*m_fire)(continuation_node* self) noexcept = nullptr;
};

/// What every state shares, whatever its value's type: its references, its
/// status, the threads waiting for it and the continuations registered on
/// it, and the stored exception. Destroyed through the function its typed
/// part gives.
class TORQA_API state_core : private noncopyable {
public:
    using destroy_function = void (*)(state_core* self) noexcept;

    explicit state_core(destroy_function destroy) noexcept;
    ~state_core();

    /// A reference of a future (or shared future), or of anything else that
    /// keeps the state (a promise, a task). The last one of either kind that
    /// goes frees the state.
    void acquire(bool future) noexcept;
    void release(bool future) noexcept;

    /// The one right to store a result: true for the first caller only.
    bool claim() noexcept;
    /// Gives the right back after the value's construction threw.
    void unclaim() noexcept;
    /// After a claim, the value is in place: the state is ready. Wakes the
    /// waiting threads, then runs the continuations.
    void publish() noexcept;
    /// After a claim: stores `stored` and publishes.
    void publish(std::exception_ptr stored) noexcept;
    /// Stores broken_promise unless a result was stored (the claim is taken
    /// here).
    void abandon() noexcept;
    /// Stores task_cancelled, claiming the state.
    void cancel() noexcept;

    bool is_ready() const noexcept { return m_status.load(std::memory_order_acquire) == ready; }
    /// Blocks until ready; `file` and `line` are the caller's, for the lock
    /// checks, null where its code gives none.
    void wait(const char* file = nullptr, unsigned line = 0) noexcept;
    /// Blocks until ready (true) or the UTC clock has reached `deadline`
    /// (false, never before it).
    bool wait_until(const xtime& deadline) noexcept;
    /// Once ready: the stored exception, null for a value; `retrieve` marks it
    /// retrieved.
    std::exception_ptr exception(bool retrieve) noexcept;

    /// Registers `node`, or fires it at once when the state is ready.
    void add_continuation(continuation_node* node) noexcept;

    /// Where the state's task comes from: its pool, for the task handler's
    /// origin and for help while waiting. Set before the state is shared.
    void set_pool(thread_pool* pool, task_node* task) noexcept;
    /// The first future: false if one was taken before.
    bool take_future() noexcept { return !m_future_taken.exchange(true); }

private:
    friend class torqa::thread_pool;
    enum status { pending, claimed, ready };

    void wait_or_help(const xtime* deadline, const char* file, unsigned line) noexcept;
    bool wait_listed(const xtime* deadline) noexcept;
    // Takes a timed waiter off the list; false when a setter took it first.
    bool unlist(void* listed) noexcept;
    void lock() noexcept;
    void unlock() noexcept;

    std::atomic<long> m_references{1};
    std::atomic<long> m_futures{0};
    std::atomic<int> m_status{pending};
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_future_taken{false};
    std::atomic<bool> m_retrieved{false};
    // Set once the exception needs no report: told to the handler, or a
    // broken promise or a cancellation, which the caller knows of.
    std::atomic<bool> m_silent{false};
    void* m_waiters = nullptr;
    continuation_node* m_continuations = nullptr;
    std::exception_ptr m_exception;
    std::shared_ptr<const std::string> m_origin;
    thread_pool* m_pool = nullptr;
    task_node* m_task = nullptr;
    destroy_function m_destroy;
};

/// A state's value: a T, a pointer for T&, nothing for void.
// cppcheck-suppress noConstructor ; raw storage, constructed by make()
template <class T> class value_box {
public:
    template <class... A> void make(A&&... a) { ::new (static_cast<void*>(m_bytes)) T(std::forward<A>(a)...); }
    void destroy() noexcept { value().~T(); }
    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(m_bytes)); }

private:
    // cppcheck-suppress sizeofVoid ; void has a specialisation of its own
    alignas(T) unsigned char m_bytes[sizeof(T)];
};

template <class T> class value_box<T&> {
public:
    void make(T& v) noexcept { m_value = &v; }
    void destroy() noexcept {}
    T& value() noexcept { return *m_value; }

private:
    T* m_value = nullptr;
};

template <> class value_box<void> {
public:
    void make() noexcept {}
    void destroy() noexcept {}
    void value() noexcept {}
};

/// A state with room for its value. Allocated alone by a promise, or as the
/// base of a task that completes it.
template <class T> class future_state : public state_core {
public:
    future_state() noexcept
        : state_core(&destroy_plain)
    {
    }
    explicit future_state(destroy_function destroy) noexcept
        : state_core(destroy)
    {
    }
    ~future_state()
    {
        if (is_ready() && exception(false) == nullptr) {
            m_box.destroy();
        }
    }

    /// After a claim: constructs the value and publishes it. When the
    /// construction throws, the claim is given back and the exception passes.
    template <class... A> void emplace_claimed(A&&... a)
    {
        try {
            m_box.make(std::forward<A>(a)...);
        } catch (...) {
            unclaim();
            throw;
        }
        publish();
    }

    template <class... A> void set_value(A&&... a)
    {
        if (!claim()) {
            throw std::future_error(std::future_errc::promise_already_satisfied);
        }
        emplace_claimed(std::forward<A>(a)...);
    }

    void set_exception(std::exception_ptr e)
    {
        if (!claim()) {
            throw std::future_error(std::future_errc::promise_already_satisfied);
        }
        publish(std::move(e));
    }

    /// After a claim: stores what `call()` returns, or what it throws.
    template <class Call> void store_result(Call&& call) noexcept
    {
        try {
            if constexpr (std::is_void_v<T>) {
                std::forward<Call>(call)();
                publish();
            } else {
                emplace_claimed(std::forward<Call>(call)());
            }
        } catch (...) {
            publish(std::current_exception());
        }
    }

    value_box<T>& box() noexcept { return m_box; }

private:
    static void destroy_plain(state_core* self) noexcept { delete static_cast<future_state*>(self); }

    value_box<T> m_box;
};

/// A new state, its reference the caller's.
template <class T> future_state<T>* new_state()
{
    return new future_state<T>();
}

/// What continuation `F` returns on a future<T>.
template <class F, class T> using then_result = std::invoke_result_t<std::decay_t<F>, future<T>>;

/// A continuation and the state it completes, in one allocation. It keeps
/// the source's future until it fires; run on the completing thread, or
/// queued in a pool as a task.
template <class T, class R, class F>
class then_job : public future_state<R>, public continuation_node, public task_node {
public:
    then_job(future_state<T>* source, F&& fn, thread_pool* pool)
        : future_state<R>(&destroy)
        , m_source(source)
        , m_fn(std::move(fn))
        , m_run_in(pool)
    {
        m_fire = &fire;
        m_act = &act;
        m_state = this;
    }

private:
    static void destroy(state_core* self) noexcept
    {
        delete static_cast<then_job*>(static_cast<future_state<R>*>(self));
    }
    static then_job* of(continuation_node* node) noexcept { return static_cast<then_job*>(node); }
    static then_job* of(task_node* node) noexcept { return static_cast<then_job*>(node); }

    void run() noexcept
    {
        this->claim();
        this->store_result(
            [this] { return std::invoke(std::move(m_fn), future<T>(std::exchange(m_source, nullptr))); });
    }

    static void fire(continuation_node* node) noexcept;
    static void act(task_node* node, task_node::action what) noexcept
    {
        then_job* const self = of(node);
        switch (what) {
        case task_node::action::run:
            self->run();
            return;
        case task_node::action::cancel:
            self->cancel();
            return;
        case task_node::action::dispose:
            if (self->m_source != nullptr) {
                std::exchange(self->m_source, nullptr)->release(true);
            }
            self->release(false);
            return;
        }
    }

    future_state<T>* m_source;
    F m_fn;
    thread_pool* m_run_in;
};

/// Queues `node` in `pool`, as submit() does, or cancels it at once where
/// the pool has been asked to stop. Defined with the pool.
TORQA_API void enqueue(thread_pool& pool, task_node* node) noexcept;

template <class T, class R, class F> void then_job<T, R, F>::fire(continuation_node* node) noexcept
{
    then_job* const self = of(node);
    if (self->m_run_in != nullptr) {
        enqueue(*self->m_run_in, self);
        return;
    }
    self->run();
    act(self, task_node::action::dispose);
}

/// Blocks until `s` is ready; the caller's call site goes to the lock checks.
inline void wait_noted(state_core& s TORQA_SITE)
{
#ifndef NDEBUG
    s.wait(torqa_site.file, torqa_site.line);
#else
    s.wait();
#endif
}

} // namespace detail

/// What future and shared_future share: the state and the waits. An
/// application names future or shared_future, never this base.
/// @ingroup internals
template <class T> class basic_future {
public:
    /// True while the object has a state. Never throws.
    bool valid() const noexcept { return m_state != nullptr; }

    /// True once a result is stored; false without a state. Never blocks;
    /// never throws.
    bool is_ready() const noexcept { return m_state != nullptr && m_state->is_ready(); }

    /// Blocks until the result is stored. Throws future_error `no_state`
    /// without a state.
    void wait(TORQA_SITE_ONLY) const { detail::wait_noted(checked() TORQA_SITE_ARG); }

    /// Blocks until the result is stored (`ready`) or the UTC clock has
    /// reached `deadline` (`timeout`, never before it). A stored result says
    /// `ready` at once, whatever the deadline. Throws future_error
    /// `no_state` without a state.
    future_status wait_until(const xtime& deadline) const
    {
        return checked().wait_until(deadline) ? future_status::ready : future_status::timeout;
    }

    /// wait_until() a time point of any clock; never `timeout` before `Clock`
    /// has reached it. A far one (`time_point::max()`) waits, without
    /// spinning, until the result comes.
    template <class Clock, class Duration>
    future_status wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const
    {
        detail::state_core& s = checked();
        if (s.is_ready()) {
            return future_status::ready;
        }
        return detail::until(deadline, [&s](const xtime& t) { return s.wait_until(t); }) ? future_status::ready
                                                                                         : future_status::timeout;
    }

    /// wait_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) const
    {
        if (checked().is_ready()) {
            return future_status::ready;
        }
        return wait_until(detail::steady_deadline(timeout));
    }

    /// Waits for the result, then returns the stored exception, null for a
    /// value, without taking it: get() still rethrows it. Counts as
    /// retrieving it, so the task handler is not told. Throws future_error
    /// `no_state` without a state.
    std::exception_ptr exception(TORQA_SITE_ONLY) const
    {
        detail::future_state<T>& s = checked();
        detail::wait_noted(s TORQA_SITE_ARG);
        return s.exception(true);
    }

    /// @cond TORQA_INTERNAL
protected:
    basic_future() noexcept = default;
    explicit basic_future(detail::future_state<T>* state) noexcept
        : m_state(state)
    {
    }

    detail::future_state<T>& checked() const
    {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        return *m_state;
    }

    // Waits, then rethrows the stored exception, if any.
    detail::future_state<T>& ready_value(TORQA_SITE_ONLY) const
    {
        detail::future_state<T>& s = checked();
        detail::wait_noted(s TORQA_SITE_ARG);
        if (std::exception_ptr stored = s.exception(true)) {
            std::rethrow_exception(std::move(stored));
        }
        return s;
    }

    detail::future_state<T>* m_state = nullptr;
    /// @endcond
};

/// The one reader of a result: move-only. get() takes the result, leaving
/// the future without a state. The destructor never blocks.
template <class T> class future : public basic_future<T> {
public:
    /// Without a state. Never throws.
    future() noexcept = default;
    /// Takes over `other`'s state. Never throws.
    future(future&& other) noexcept
        : basic_future<T>(std::exchange(other.m_state, nullptr))
    {
    }
    /// Lets go of its state and takes over `other`'s. Never throws.
    future& operator=(future&& other) noexcept
    {
        if (this != &other) {
            drop();
            this->m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    /// Lets go of the state; never waits for it.
    ~future() { drop(); }

    /// Waits for the result and takes it: returns the value (moved out; a
    /// reference for T&, nothing for void) or rethrows the very exception
    /// object stored. Either way the future has no state afterwards. Throws
    /// future_error `no_state` without a state.
    T get(TORQA_SITE_ONLY)
    {
        const std::unique_ptr<future, dropper> leave(this);
        detail::future_state<T>& s = this->ready_value(TORQA_SITE_ARG_ONLY);
        if constexpr (std::is_void_v<T> || std::is_reference_v<T>) {
            return s.box().value();
        } else {
            // cppcheck-suppress returnStdMoveLocal ; the value lives in the state, not in a local
            return std::move(s.box().value());
        }
    }

    /// A shared future of the state; this one has none afterwards. Never
    /// throws.
    shared_future<T> share() noexcept { return shared_future<T>(std::move(*this)); }

    /// A future of the result that `fn(future<T>)` gives, called once this
    /// future's result is stored: on the thread that stores it, after the
    /// state's own lock is released, or at once on the calling thread when
    /// it is stored already. `fn` takes this future over, so it can handle
    /// an exception; what `fn` throws is stored in the returned future.
    /// This future has no state afterwards. Throws future_error `no_state`
    /// without a state, and the allocator's exception (this future is then
    /// unchanged).
    template <class F> auto then(F&& fn) { return chain(nullptr, std::forward<F>(fn)); }

    /// As then(fn), but `fn` runs as a task of `pool`, queued once the result
    /// is stored at the normal priority; cancelled with the pool's other
    /// tasks (its future then holds task_cancelled).
    template <class F> auto then(thread_pool& pool, F&& fn) { return chain(&pool, std::forward<F>(fn)); }

private:
    template <class U> friend class future;
    template <class U> friend class shared_future;
    template <class U> friend class promise;
    template <class U, class R, class F> friend class detail::then_job;
    template <class U> friend class basic_future;
    friend class thread_pool;
    template <class Signature> friend class packaged_task;

    struct dropper {
        void operator()(future* f) const noexcept { f->drop(); }
    };

    // Adopts a future reference to `state`.
    explicit future(detail::future_state<T>* state) noexcept
        : basic_future<T>(state)
    {
    }

    void drop() noexcept
    {
        if (this->m_state != nullptr) {
            std::exchange(this->m_state, nullptr)->release(true);
        }
    }

    template <class F> future<detail::then_result<F, T>> chain(thread_pool* pool, F&& fn)
    {
        using R = detail::then_result<F, T>;
        using job = detail::then_job<T, R, std::decay_t<F>>;
        detail::future_state<T>& source = this->checked();
        auto* const made = new job(&source, std::decay_t<F>(std::forward<F>(fn)), pool);
        if (pool != nullptr) {
            made->set_pool(pool, made);
        }
        made->acquire(true);
        made->take_future();
        future<R> result(made);
        this->m_state = nullptr;
        source.add_continuation(made);
        return result;
    }
};

/// A reader of a result that may be copied: every copy waits for the same
/// result, and get() leaves it in place. Copies may be used from different
/// threads at once.
template <class T> class shared_future : public basic_future<T> {
public:
    /// What get() returns: a const reference to the value, the reference for
    /// T&, nothing for void.
    using get_result = std::conditional_t<std::is_void_v<T>, void, std::add_lvalue_reference_t<const T>>;

    /// Without a state. Never throws.
    shared_future() noexcept = default;
    /// Takes over `f`'s state; `f` has none afterwards. Never throws.
    // cppcheck-suppress noExplicitConstructor ; converts implicitly, as std::shared_future does
    shared_future(future<T>&& f) noexcept
        : basic_future<T>(std::exchange(f.m_state, nullptr))
    {
    }
    /// Shares `other`'s state. Never throws.
    shared_future(const shared_future& other) noexcept
        : basic_future<T>(other.m_state)
    {
        if (this->m_state != nullptr) {
            this->m_state->acquire(true);
        }
    }
    /// Takes over `other`'s state. Never throws.
    shared_future(shared_future&& other) noexcept
        : basic_future<T>(std::exchange(other.m_state, nullptr))
    {
    }
    /// Shares `other`'s state. Never throws.
    shared_future& operator=(const shared_future& other) noexcept
    {
        shared_future(other).swap(*this);
        return *this;
    }
    /// Takes over `other`'s state. Never throws.
    shared_future& operator=(shared_future&& other) noexcept
    {
        // cppcheck-suppress accessMoved ; the temporary has taken other's state; swap touches *this only
        shared_future(std::move(other)).swap(*this);
        return *this;
    }
    /// Lets go of the state; never waits for it.
    ~shared_future()
    {
        if (this->m_state != nullptr) {
            this->m_state->release(true);
        }
    }

    /// Waits for the result and returns it, leaving it in place, or rethrows
    /// the very exception object stored (every copy rethrows the same
    /// object). Throws future_error `no_state` without a state.
    get_result get(TORQA_SITE_ONLY) const { return this->ready_value(TORQA_SITE_ARG_ONLY).box().value(); }

    /// Exchanges the states. Never throws.
    void swap(shared_future& other) noexcept { std::swap(this->m_state, other.m_state); }
};

/// Stores a result once, for the future it gives. Move-only.
template <class T> class promise {
public:
    /// Makes the state. Throws the allocator's exception.
    promise()
        : m_state(detail::new_state<T>())
    {
    }
    /// Takes over `other`'s state. Never throws.
    promise(promise&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    /// Abandons its own state, as the destructor does, and takes over
    /// `other`'s. Never throws.
    promise& operator=(promise&& other) noexcept
    {
        // cppcheck-suppress accessMoved ; the temporary has taken other's state; swap touches *this only
        promise(std::move(other)).swap(*this);
        return *this;
    }
    /// Not copyable.
    promise(const promise&) = delete;
    /// Not copyable.
    promise& operator=(const promise&) = delete;
    /// Stores broken_promise unless a result was stored, releasing every
    /// thread waiting for it. Never throws.
    ~promise()
    {
        if (m_state != nullptr) {
            m_state->abandon();
            m_state->release(false);
        }
    }

    /// The future of the state. Throws future_error `no_state` without a
    /// state, and `future_already_retrieved` when called before.
    future<T> get_future()
    {
        detail::future_state<T>& s = checked();
        if (!s.take_future()) {
            throw std::future_error(std::future_errc::future_already_retrieved);
        }
        s.acquire(true);
        return future<T>(&s);
    }

    /// Stores the value, constructed from `v` (nothing for void), and wakes
    /// the waiting threads; then runs the continuations on this thread.
    /// Throws future_error `no_state` without a state and
    /// `promise_already_satisfied` when a result was stored before, and what
    /// the value's construction throws (nothing is stored then).
    template <class... V> void set_value(V&&... v) { checked().set_value(std::forward<V>(v)...); }

    /// Stores `e` as set_value() stores a value, with the same errors.
    void set_exception(std::exception_ptr e) { checked().set_exception(std::move(e)); }

    /// Exchanges the states. Never throws.
    void swap(promise& other) noexcept { std::swap(m_state, other.m_state); }

private:
    detail::future_state<T>& checked() const
    {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        return *m_state;
    }

    detail::future_state<T>* m_state;
};

/// A callable whose result goes to a future; only the form for a function
/// type, `packaged_task<R(Args...)>`, is defined.
template <class Signature> class packaged_task;

/// A callable whose result goes to a future: calling it once stores what
/// the callable returns or throws. Move-only; a callable that is itself
/// move-only is accepted.
template <class R, class... Args> class packaged_task<R(Args...)> {
public:
    /// Without a state. Never throws.
    packaged_task() noexcept = default;

    /// Keeps a decay-copy of `fn`, with a new state. Throws what the copy
    /// throws and the allocator's exception.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, packaged_task>>>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): a packaged_task itself is excluded above.
    explicit packaged_task(F&& fn)
        : m_state(new job<std::decay_t<F>>(std::forward<F>(fn)))
        , m_call(&job<std::decay_t<F>>::call)
    {
    }

    /// Takes over `other`'s state. Never throws.
    packaged_task(packaged_task&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
        , m_call(other.m_call)
    {
    }
    /// Abandons its own state, as the destructor does, and takes over
    /// `other`'s. Never throws.
    packaged_task& operator=(packaged_task&& other) noexcept
    {
        // cppcheck-suppress accessMoved ; the temporary has taken other's state; swap touches *this only
        packaged_task(std::move(other)).swap(*this);
        return *this;
    }
    /// Not copyable.
    packaged_task(const packaged_task&) = delete;
    /// Not copyable.
    packaged_task& operator=(const packaged_task&) = delete;
    /// Stores broken_promise unless it was called. Never throws.
    ~packaged_task()
    {
        if (m_state != nullptr) {
            m_state->abandon();
            m_state->release(false);
        }
    }

    /// True while it has a state. Never throws.
    bool valid() const noexcept { return m_state != nullptr; }

    /// The future of the state; errors as promise::get_future().
    future<R> get_future()
    {
        detail::future_state<R>& s = checked();
        if (!s.take_future()) {
            throw std::future_error(std::future_errc::future_already_retrieved);
        }
        s.acquire(true);
        return future<R>(&s);
    }

    /// Calls the callable with `args` and stores what it returns or throws.
    /// Throws future_error `no_state` without a state, and
    /// `promise_already_satisfied` when called before.
    void operator()(Args... args)
    {
        detail::future_state<R>& s = checked();
        if (!s.claim()) {
            throw std::future_error(std::future_errc::promise_already_satisfied);
        }
        m_call(s, std::forward<Args>(args)...);
    }

    /// Exchanges the states. Never throws.
    void swap(packaged_task& other) noexcept
    {
        std::swap(m_state, other.m_state);
        std::swap(m_call, other.m_call);
    }

private:
    template <class F> class job : public detail::future_state<R> {
    public:
        template <class G>
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): a private type, made only from the callable.
        explicit job(G&& fn)
            : detail::future_state<R>(&destroy)
            , m_fn(std::forward<G>(fn))
        {
        }
        static void call(detail::future_state<R>& s, Args&&... args)
        {
            auto& self = static_cast<job&>(s);
            self.store_result([&] { return std::invoke(self.m_fn, std::forward<Args>(args)...); });
        }

    private:
        static void destroy(detail::state_core* self) noexcept
        {
            delete static_cast<job*>(static_cast<detail::future_state<R>*>(self));
        }
        F m_fn;
    };

    detail::future_state<R>& checked() const
    {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        return *m_state;
    }

    detail::future_state<R>* m_state = nullptr;
    void (*m_call)(detail::future_state<R>&, Args&&...) = nullptr;
};

/// A future whose value, a decay-copy of `v`, is stored already. Throws what
/// the copy throws and the allocator's exception.
template <class T> future<std::decay_t<T>> make_ready_future(T&& v)
{
    promise<std::decay_t<T>> p;
    p.set_value(std::forward<T>(v));
    return p.get_future();
}

/// A future<void> that is ready already.
inline future<void> make_ready_future()
{
    promise<void> p;
    p.set_value();
    return p.get_future();
}

/// A future whose exception, `e`, is stored already. Throws the allocator's
/// exception.
template <class T> future<T> make_exceptional_future(std::exception_ptr e)
{
    promise<T> p;
    p.set_exception(std::move(e));
    return p.get_future();
}

/// Waits until every one of `futures` (futures or shared futures, each with
/// a state) is ready (true) or the UTC clock, or `Clock`, has reached
/// `deadline` (false, never before it). Throws future_error `no_state` for
/// one without a state.
template <class Deadline, class... Futures> bool wait_all_until(const Deadline& deadline, const Futures&... futures)
{
    return ((futures.wait_until(deadline) == future_status::ready) && ...);
}

/// wait_all_until() the time `timeout` from now on `steady_clock`.
template <class Rep, class Period, class... Futures>
bool wait_all_for(const std::chrono::duration<Rep, Period>& timeout, const Futures&... futures)
{
    return wait_all_until(detail::steady_deadline(timeout), futures...);
}

} // namespace torqa

#endif

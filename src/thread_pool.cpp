// The pool. One lock (a torqa::mutex) guards the queue of three levels, the
// idle workers, the counts and the timers; nothing runs under it but list
// work. A worker that finds the queue empty spins a moment on the count of
// queued tasks, then lists itself as idle and sleeps on its own event; a
// submit takes an idle worker off that list and sets its event, once, after
// the lock is released, and only when the workers already coming to the
// queue (spinning, or woken and not yet back) are fewer than the tasks
// queued, so a submit while a worker is awake makes no kernel call.
// Timers wait in a list ordered by due time, kept by a timer thread that the
// first timer starts; it queues each run as a task once it is due.
#include "checked_calls.hpp"
#include "lock_check.hpp"
#include "optional_function.hpp"
#include "semaphores.hpp"
#include "task_handler.hpp"
#include "timed_wait.hpp"

#include <torqa/exceptions.hpp>
#include <torqa/thread.hpp>
#include <torqa/thread_pool.hpp>

#include <windows.h>

#include <cstdio>
#include <optional>

namespace torqa {
namespace detail {

namespace {

enum timer_status { scheduled, in_queue, running, stopping, done };

constexpr unsigned levels = 3;

HANDLE new_event()
{
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr); // a const HANDLE would read as a pointer to const
    if (made == nullptr) {
        throw thread_resource_error();
    }
    return made;
}

void set_event(HANDLE event)
{
    const BOOL set = SetEvent(event);
    TORQA_ASSERT(set);
}

unsigned processors_of_process()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        count = unsigned(__builtin_popcountll(static_cast<unsigned long long>(process)));
    }
    if (count == 0) {
        count = thread::hardware_concurrency();
    }
    return count == 0 ? 1 : count;
}

// The pool's lock for a scope. Not a holder, whose lock() may throw on
// misuse: taking and giving back a hold that this scope alone manages cannot.
class pool_guard : private noncopyable {
public:
    explicit pool_guard(mutex& m) noexcept
        : m_mutex(m)
    {
        lock();
    }
    ~pool_guard()
    {
        if (m_held) {
            unlock();
        }
    }
    void lock() noexcept
    {
        lock_access::lock(m_mutex);
        m_held = true;
    }
    void unlock() noexcept
    {
        m_held = false;
        lock_access::unlock(m_mutex);
    }

private:
    mutex& m_mutex;
    bool m_held = false;
};

} // namespace

class pool_impl : private noncopyable {
public:
    struct worker {
        HANDLE m_wake = nullptr;
        std::atomic<std::uint32_t> m_id{0};
        worker* m_next_idle = nullptr;
        std::optional<thread> m_thread;
    };

    pool_impl(thread_pool& owner, const pool_options& options)
        : m_owner(owner)
        , m_on_start(options.on_start)
        , m_on_exit(options.on_exit)
        , m_size(options.threads == 0 ? processors_of_process() : options.threads)
        , m_workers(new worker[m_size])
    {
    }

    ~pool_impl() { shut_down(); }

    static pool_impl& of(const thread_pool& pool) noexcept { return *pool.m_impl; }

    // Starts the workers; on a failure ends those started and throws.
    void start()
    {
        try {
            for (unsigned i = 0; i < m_size; ++i) {
                worker& w = m_workers[i];
                w.m_wake = new_event();
                w.m_thread.emplace([this](worker* self, unsigned index) { work(*self, index); }, &w, i);
            }
        } catch (const std::bad_alloc&) {
            shut_down();
            throw thread_resource_error();
        } catch (...) {
            shut_down();
            throw;
        }
    }

    bool is_worker() const noexcept
    {
        const std::uint32_t self = GetCurrentThreadId();
        for (unsigned i = 0; i < m_size; ++i) {
            if (m_workers[i].m_id.load(std::memory_order_relaxed) == self) {
                return true;
            }
        }
        return false;
    }

    void push(task_node* task) noexcept
    {
        worker* woken = nullptr;
        {
            pool_guard held(m_lock);
            if (m_stopped) {
                held.unlock();
                task->m_act(task, task_node::action::cancel);
                task->m_act(task, task_node::action::dispose);
                return;
            }
            woken = link(task);
        }
        if (woken != nullptr) {
            set_event(woken->m_wake);
        }
    }

    bool run_here(task_node* task) noexcept
    {
        if (!is_worker()) {
            return false;
        }
        {
            pool_guard held(m_lock);
            if (!task->m_queued) {
                return false;
            }
            unlink(task);
            ++m_running;
        }
        run(task);
        pool_guard held(m_lock);
        finished();
        return true;
    }

    std::size_t cancel_pending() noexcept
    {
        std::size_t count = 0;
        task_node* dropped = nullptr;
        {
            pool_guard held(m_lock);
            dropped = take_queue(count);
        }
        cancel_all(dropped);
        return count;
    }

    void request_stop() noexcept
    {
        task_node* dropped = nullptr;
        timer_core* ended = nullptr;
        {
            std::size_t count = 0;
            // The queue goes before the running tasks see the stop, so that
            // none of them makes room for a queued one to start.
            pool_guard held(m_lock);
            m_stopped = true;
            ended = take_timers();
            dropped = take_queue(count);
        }
        m_stop.request_stop();
        release_timers(ended);
        cancel_all(dropped);
    }

    bool wait_idle_until(const xtime* deadline)
    {
        if (is_worker()) {
            throw lock_error();
        }
        lock_holder<mutex> held(m_lock);
        while (m_queued.load(std::memory_order_relaxed) != 0 || m_running != 0) {
            if (deadline == nullptr) {
                m_changed.wait(held);
            } else if (!m_changed.timed_wait(held, *deadline)) {
                return m_queued.load(std::memory_order_relaxed) == 0 && m_running == 0;
            }
        }
        return true;
    }

    std::exception_ptr exception() const noexcept
    {
        // Without a holder, whose lock() may throw: taking a free hold cannot.
        lock_access::lock(m_lock);
        std::exception_ptr first = m_first_escaped;
        lock_access::unlock(m_lock);
        return first;
    }

    void add_timer(timer_core* core)
    {
        core->m_pool = this;
        pool_guard held(m_lock);
        if (m_stopped || m_timers_end) {
            core->m_status.store(done);
            held.unlock();
            core->release();
            return;
        }
        if (!m_timer_thread) {
            try {
                if (m_timer_wake == nullptr) {
                    m_timer_wake = new_event();
                }
                m_timer_thread.emplace([](pool_impl* self) { self->keep_time(); }, this);
            } catch (...) {
                core->m_status.store(done);
                held.unlock();
                core->release();
                throw;
            }
        }
        if (schedule(core)) {
            set_event(m_timer_wake);
        }
    }

    // NOLINTNEXTLINE(bugprone-exception-escape): the holder holds its mutex throughout, so its wait cannot throw.
    bool cancel_timer(timer_core* core) noexcept
    {
        lock_holder<mutex> held(m_lock);
        switch (core->m_status.load()) {
        case scheduled:
            for (timer_core** at = &m_due; *at != nullptr; at = &(*at)->m_next_due) {
                if (*at == core) {
                    *at = core->m_next_due;
                    break;
                }
            }
            break;
        case in_queue:
            unlink(core);
            if (m_running == 0 && m_queued.load(std::memory_order_relaxed) == 0) {
                m_changed.notify_all();
            }
            break;
        case running:
        case stopping:
            core->m_status.store(stopping);
            if (core->m_runner != GetCurrentThreadId()) {
                while (core->m_status.load() != done) {
                    // cppcheck-suppress throwInNoexceptFunction ; the holder holds its mutex, so the wait cannot throw
                    m_changed.wait(held);
                }
            }
            return false;
        default:
            return false;
        }
        core->m_status.store(done);
        held.unlock();
        core->release();
        return true;
    }

    void run_timer(timer_core* core) noexcept
    {
        {
            pool_guard held(m_lock);
            core->m_status.store(running);
            core->m_runner = GetCurrentThreadId();
        }
        bool failed = false;
        try {
            core->m_call(core);
        } catch (...) {
            failed = true;
            escaped();
        }
        bool ended = false;
        bool first = false;
        {
            pool_guard held(m_lock);
            if (failed || core->m_period == timer_clock::duration::zero() || core->m_status.load() == stopping ||
                m_timers_end || m_stopped) {
                core->m_status.store(done);
                ended = true;
            } else {
                // Run k is due at start + k * period; those missed are skipped.
                const auto behind = timer_clock::now() - core->m_start;
                core->m_due = core->m_start + (behind / core->m_period + 1) * core->m_period;
                first = schedule(core);
            }
            m_changed.notify_all();
        }
        if (first) {
            set_event(m_timer_wake);
        }
        if (ended) {
            core->release();
        }
    }

    void cancel_timer_run(timer_core* core) noexcept
    {
        {
            pool_guard held(m_lock);
            core->m_status.store(done);
            m_changed.notify_all();
        }
        core->release();
    }

    thread_pool& m_owner;
    unsigned size() const noexcept { return m_size; }
    std::size_t queued() const noexcept { return m_queued.load(std::memory_order_relaxed); }
    stop_token token() const noexcept { return m_stop.get_token(); }

private:
    // Ends the timers, then drains the queue and joins the workers.
    void shut_down() noexcept
    {
        timer_core* dropped = nullptr;
        {
            pool_guard held(m_lock);
            m_timers_end = true;
            dropped = take_timers();
        }
        if (m_timer_thread) {
            set_event(m_timer_wake);
            m_timer_thread->join();
            m_timer_thread.reset();
        }
        release_timers(dropped);
        {
            pool_guard held(m_lock);
            m_draining.store(true);
            // Every worker is woken below: none is idle any more.
            for (; m_idle != nullptr; m_idle = m_idle->m_next_idle) {
                ++m_coming;
            }
        }
        for (unsigned i = 0; i < m_size; ++i) {
            if (m_workers[i].m_thread) {
                set_event(m_workers[i].m_wake);
            }
        }
        for (unsigned i = 0; i < m_size; ++i) {
            worker& w = m_workers[i];
            if (w.m_thread) {
                w.m_thread->join();
                w.m_thread.reset();
            }
            if (w.m_wake != nullptr) {
                close_handle(std::exchange(w.m_wake, nullptr));
            }
        }
        if (m_timer_wake != nullptr) {
            close_handle(std::exchange(m_timer_wake, nullptr));
        }
    }

    // Under the lock: every timer not yet due, each done.
    timer_core* take_timers() noexcept
    {
        timer_core* const dropped = std::exchange(m_due, nullptr);
        for (timer_core* t = dropped; t != nullptr; t = t->m_next_due) {
            t->m_status.store(done);
        }
        return dropped;
    }

    // Under the lock: the whole queue, newest first, and its length.
    task_node* take_queue(std::size_t& count) noexcept
    {
        task_node* dropped = nullptr;
        for (unsigned level = 0; level < levels; ++level) {
            while (task_node* const task = m_heads[level]) {
                unlink(task);
                task->m_next = dropped;
                dropped = task;
                ++count;
            }
        }
        if (m_running == 0) {
            m_changed.notify_all();
        }
        return dropped;
    }

    static void cancel_all(task_node* dropped) noexcept
    {
        while (dropped != nullptr) {
            task_node* const next = dropped->m_next;
            dropped->m_act(dropped, task_node::action::cancel);
            dropped->m_act(dropped, task_node::action::dispose);
            dropped = next;
        }
    }

    static void release_timers(timer_core* dropped) noexcept
    {
        while (dropped != nullptr) {
            timer_core* const next = dropped->m_next_due;
            dropped->release();
            dropped = next;
        }
    }

    // Under the lock: queues `task` and returns the idle worker to wake, if
    // any.
    worker* link(task_node* task) noexcept
    {
        const unsigned level = task->m_level < levels ? task->m_level : levels - 1;
        task->m_prev = m_tails[level];
        task->m_next = nullptr;
        (m_tails[level] == nullptr ? m_heads[level] : m_tails[level]->m_next) = task;
        m_tails[level] = task;
        task->m_queued = true;
        const std::size_t waiting = m_queued.fetch_add(1, std::memory_order_relaxed) + 1;
        worker* const woken = m_idle;
        if (woken == nullptr || waiting <= m_coming) {
            return nullptr;
        }
        m_idle = woken->m_next_idle;
        ++m_coming;
        return woken;
    }

    void unlink(task_node* task) noexcept
    {
        const unsigned level = task->m_level < levels ? task->m_level : levels - 1;
        (task->m_prev == nullptr ? m_heads[level] : task->m_prev->m_next) = task->m_next;
        (task->m_next == nullptr ? m_tails[level] : task->m_next->m_prev) = task->m_prev;
        task->m_prev = nullptr;
        task->m_next = nullptr;
        task->m_queued = false;
        m_queued.fetch_sub(1, std::memory_order_relaxed);
    }

    task_node* pop() noexcept
    {
        for (unsigned level = levels; level-- > 0;) {
            if (task_node* const task = m_heads[level]) {
                unlink(task);
                return task;
            }
        }
        return nullptr;
    }

    // Under the lock, after a task has run.
    void finished() noexcept
    {
        if (--m_running == 0 && m_queued.load(std::memory_order_relaxed) == 0) {
            m_changed.notify_all();
        }
    }

    // Under the lock: into the due list, in order; true when it is first.
    bool schedule(timer_core* core) noexcept
    {
        core->m_status.store(scheduled);
        timer_core** at = &m_due;
        while (*at != nullptr && (*at)->m_due <= core->m_due) {
            at = &(*at)->m_next_due;
        }
        core->m_next_due = *at;
        *at = core;
        return at == &m_due;
    }

    void escaped() noexcept
    {
        const std::exception_ptr caught = std::current_exception();
        {
            pool_guard held(m_lock);
            if (m_first_escaped == nullptr) {
                m_first_escaped = caught;
            }
        }
        tell_task_handler(caught, m_owner.name());
    }

    void run_hook(const std::function<void()>& hook) const noexcept
    {
        if (!hook) {
            return;
        }
        try {
            hook();
        } catch (...) {
            tell_task_handler(std::current_exception(), m_owner.name());
        }
    }

    void run(task_node* task) noexcept
    {
        // The running task holds its completion, for the lock checks.
        state_core* const completed = task->m_state;
        if (completed != nullptr) {
            lock_check::acquisition hold(completed, lock_check::kind::plain, lock_check::attempt::blocking);
            hold.done(true);
        }
        try {
            task->m_act(task, task_node::action::run);
        } catch (...) {
            escaped();
        }
        if (completed != nullptr) {
            lock_check::releasing(completed);
        }
        task->m_act(task, task_node::action::dispose);
    }

    void work(worker& self, unsigned index) noexcept
    {
        self.m_id.store(GetCurrentThreadId(), std::memory_order_relaxed);
        char name[300];
        static_cast<void>(std::snprintf(name, sizeof name, "%s #%u", m_owner.name(), index + 1));
        static_cast<void>(this_thread::set_name(name));
        run_hook(m_on_start);
        pool_guard held(m_lock);
        for (;;) {
            if (task_node* const task = pop()) {
                ++m_running;
                held.unlock();
                run(task);
                held.lock();
                finished();
                continue;
            }
            if (m_draining.load()) {
                break;
            }
            ++m_coming;
            held.unlock();
            const bool more =
                spin_then_queue([this] { return m_queued.load(std::memory_order_relaxed) != 0 || m_draining.load(); });
            held.lock();
            --m_coming;
            if (more || m_queued.load(std::memory_order_relaxed) != 0 || m_draining.load()) {
                continue;
            }
            self.m_next_idle = m_idle;
            m_idle = &self;
            held.unlock();
            wait_for(self.m_wake);
            held.lock();
            --m_coming; // counted by whoever took it off the idle list
        }
        held.unlock();
        run_hook(m_on_exit);
    }

    void keep_time() noexcept
    {
        pool_guard held(m_lock);
        while (!m_timers_end) {
            timer_core* const first = m_due;
            if (first == nullptr) {
                held.unlock();
                wait_for(m_timer_wake);
                held.lock();
                continue;
            }
            const timer_clock::time_point now = timer_clock::now();
            if (first->m_due <= now) {
                m_due = first->m_next_due;
                first->m_status.store(in_queue);
                worker* const woken = link(first);
                held.unlock();
                if (woken != nullptr) {
                    set_event(woken->m_wake);
                }
                held.lock();
                continue;
            }
            // Rounded up: the clock is read again before anything runs.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->m_due - now).count();
            const std::uint32_t interval =
                left >= std::int64_t(longest_finite_wait) ? longest_finite_wait : std::uint32_t(left);
            held.unlock();
            wait_at_most(m_timer_wake, interval);
            held.lock();
        }
    }

    std::function<void()> m_on_start;
    std::function<void()> m_on_exit;
    const unsigned m_size;
    const std::unique_ptr<worker[]> m_workers;
    mutable mutex m_lock;
    // Idle waits and cancels waiting for a timer's run.
    condition m_changed;
    stop_source m_stop;
    task_node* m_heads[levels] = {};
    task_node* m_tails[levels] = {};
    std::atomic<std::size_t> m_queued{0};
    unsigned m_running = 0;
    worker* m_idle = nullptr;
    // Workers that will look at the queue without a wake: spinning on it, or
    // taken off the idle list and woken but not yet back under the lock.
    std::size_t m_coming = 0;
    std::atomic<bool> m_draining{false};
    bool m_stopped = false;
    std::exception_ptr m_first_escaped;
    timer_core* m_due = nullptr;
    HANDLE m_timer_wake = nullptr;
    std::optional<thread> m_timer_thread;
    bool m_timers_end = false;
};

timer_core::timer_core(timer_clock::time_point due, timer_clock::duration period, call_function call,
                       destroy_function destroy) noexcept
    : m_status(scheduled)
    , m_start(due - period)
    , m_due(due)
    , m_period(period)
    , m_call(call)
    , m_destroy(destroy)
{
    m_act = &act;
}

void timer_core::release() noexcept
{
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_destroy(this);
    }
}

void timer_core::act(task_node* self, action what) noexcept
{
    timer_core* const core = static_cast<timer_core*>(self);
    if (what == action::run) {
        core->m_pool->run_timer(core);
    } else if (what == action::cancel) {
        core->m_pool->cancel_timer_run(core);
    }
}

// cppcheck-suppress constParameter ; queuing changes the pool
void enqueue(thread_pool& pool, task_node* node) noexcept
{
    pool_impl::of(pool).push(node);
}

} // namespace detail

timer::timer() noexcept
    : m_core(nullptr)
{
}

timer::timer(detail::timer_core* core) noexcept
    : m_core(core)
{
}

timer::timer(timer&& other) noexcept
    : m_core(std::exchange(other.m_core, nullptr))
{
}

timer& timer::operator=(timer&& other) noexcept
{
    if (this != &other) {
        if (m_core != nullptr) {
            m_core->release();
        }
        m_core = std::exchange(other.m_core, nullptr);
    }
    return *this;
}

timer::~timer()
{
    if (m_core != nullptr) {
        m_core->release();
    }
}

// NOLINTNEXTLINE(bugprone-exception-escape): cancel_timer() cannot throw; see there.
bool timer::cancel() noexcept
{
    if (m_core == nullptr || m_core->m_status.load() == detail::done) {
        return false;
    }
    // cppcheck-suppress throwInNoexceptFunction ; cancel_timer() cannot throw; see there
    return m_core->m_pool->cancel_timer(m_core);
}

bool timer::active() const noexcept
{
    return m_core != nullptr && m_core->m_status.load() != detail::done;
}

thread_pool::thread_pool(unsigned threads)
    : thread_pool([threads] {
        pool_options options;
        options.threads = threads;
        return options;
    }())
{
}

thread_pool::thread_pool(const pool_options& options)
    : m_impl(nullptr)
{
    std::unique_ptr<detail::pool_impl> made;
    try {
        m_origin = std::make_shared<const std::string>(options.name == nullptr ? "torqa pool" : options.name);
        made.reset(new detail::pool_impl(*this, options));
    } catch (const std::bad_alloc&) {
        throw thread_resource_error();
    }
    made->start();
    m_impl = made.release();
}

thread_pool::~thread_pool()
{
    delete m_impl;
}

void thread_pool::start_timer(detail::timer_core* core)
{
    m_impl->add_timer(core);
}

bool thread_pool::run_here(detail::task_node* task) noexcept
{
    return m_impl->run_here(task);
}

bool thread_pool::wait_idle_until(const xtime& deadline)
{
    return m_impl->wait_idle_until(&deadline);
}

void thread_pool::wait_idle()
{
    m_impl->wait_idle_until(nullptr);
}

std::size_t thread_pool::cancel_pending() noexcept
{
    return m_impl->cancel_pending();
}

void thread_pool::request_stop() noexcept
{
    m_impl->request_stop();
}

stop_token thread_pool::get_stop_token() const noexcept
{
    return m_impl->token();
}

std::exception_ptr thread_pool::exception() const noexcept
{
    return m_impl->exception();
}

unsigned thread_pool::size() const noexcept
{
    return m_impl->size();
}

std::size_t thread_pool::queued() const noexcept
{
    return m_impl->queued();
}

const char* thread_pool::name() const noexcept
{
    return m_origin->c_str();
}

bool thread_pool::contains_this_thread() const noexcept
{
    return m_impl->is_worker();
}

thread_pool& default_pool()
{
    static thread_pool* const pool = [] {
        // Its workers run this module's code until the process ends. Looked
        // up, as the lock checks' own use of it is the only import of it.
        using module_handle = BOOL(WINAPI*)(DWORD flags, LPCWSTR name, HMODULE * module);
        if (const auto pin = detail::optional_system_function<module_handle>("GetModuleHandleExW")) {
            HMODULE self = nullptr;
            static_cast<void>(pin(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&default_pool)), &self));
        }
        pool_options options;
        options.name = "torqa default pool";
        return new thread_pool(options);
    }();
    return *pool;
}

} // namespace torqa

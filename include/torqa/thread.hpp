/// @file
/// Threads of execution and groups of them.
///
///     auto data = std::make_unique<batch>();
///     torqa::thread worker([](std::unique_ptr<batch> b, int id) { ... }, std::move(data), 7);
///     worker.set_name("batch worker");
///     std::vector<torqa::thread> pool;
///     pool.push_back(std::move(worker));
///     for (torqa::thread& t : pool) { t.join(); }
///
/// Which to choose:
/// - `thread` when the caller decides when to join: destroying or assigning
///   over a running one detaches it (its thread goes on), so join it, or use
///   `try_join_for` for a deadline, before it goes.
/// - `jthread` (torqa/jthread.hpp) when the thread must not outlive its
///   object: its destructor and its move assignment request a stop through
///   the object's stop_source and join. Its callable may take a stop_token
///   first and end when asked.
/// - `thread_group` for a pool of threads joined together, by `join_all` or
///   by `try_join_all_for` with a deadline; it detaches whatever is still
///   running when it is destroyed.
///
/// How escaped exceptions reach the user: whatever a thread's callable
/// throws (bad_function_call for an empty wrapper) ends that thread with exit
/// code 0, and the process goes on. The exception is kept: once the object is
/// joined, `exception()` returns it (a thread_group's `exception()` returns
/// its members' first), so the joining thread can rethrow it with
/// `std::rethrow_exception`. As the thread ends, the process's handler is
/// called on it (set_thread_exception_handler()); the default prints one line
/// to standard error in a debug build of the library, and nothing in a
/// release build.
#ifndef TORQA_THREAD_HPP
#define TORQA_THREAD_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/function.hpp>
#include <torqa/mutex.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>

namespace torqa {

class thread;

/// A name to give a new thread before its callable runs, for the thread
/// constructors and thread_group::create_thread(): in place for the thread's
/// first lock-check report and for an exception that escapes it at once.
/// Named as thread::set_name() names (UTF-8; nothing where the system keeps
/// no names); a null name gives none. The string need only last until the
/// constructor returns.
///
///     torqa::thread worker(torqa::thread_name("loader"), load, path);
class thread_name {
public:
    /// The name `utf8`, not copied.
    explicit thread_name(const char* utf8) noexcept
        : m_utf8(utf8)
    {
    }
    /// The name given, null for none. Never throws.
    const char* c_str() const noexcept { return m_utf8; }

private:
    const char* m_utf8;
};

namespace detail {

// What a started thread shares with its object: the exception that
// escaped it. Defined in the library.
struct thread_record;
// The library's own operations on thread objects.
struct thread_access;

// A thread's callable and arguments, decay-copied on the creating thread;
// run once on the new thread, as rvalues, and destroyed there.
template <class F, class... Args> class thread_launch {
    static_assert(std::is_invocable_v<F, Args...>,
                  "torqa::thread: the callable cannot be invoked with rvalue copies of the arguments given");

public:
    template <class G, class... A>
    explicit thread_launch(G&& callable, A&&... arguments)
        : m_callable(std::forward<G>(callable))
        , m_arguments(std::forward<A>(arguments)...)
    {
    }

    void run()
    {
        std::apply([this](Args&... arguments) { std::invoke(std::move(m_callable), std::move(arguments)...); },
                   m_arguments);
    }

private:
    F m_callable;
    std::tuple<Args...> m_arguments;
};

// The wrapper that carries a launch into the library. It refers to the
// launch and owns nothing: a copy refers to the same launch, so the new
// thread's copy cannot fail and never duplicates the callable. Invoking it
// runs the launch and frees it; only the new thread invokes it, once. Until
// the start has succeeded, the thread constructor owns the launch.
template <class Launch> class launch_function : public function0<void> {
public:
    explicit launch_function(Launch* launch) noexcept
    {
        m_payload = reinterpret_cast<payload_type>(launch);
        m_lifetime_fn = &refer;
        m_call_fn = &run_and_free;
    }

private:
    static payload_type refer(payload_type payload, std::int32_t operation)
    {
        return operation == clone_payload ? payload : 0;
    }
    static void run_and_free(payload_type payload)
    {
        const std::unique_ptr<Launch> launch(reinterpret_cast<Launch*>(payload));
        launch->run();
    }
};

struct launch_tag {};

// The thread constructor's callable form takes what the library's own form
// cannot: arguments, or a callable that a function0 cannot hold (move-only,
// or callable only as an rvalue). Everything else keeps to the library's
// form, and never a thread (its move) or the start's own tag.
template <class F, class... Args>
using thread_callable =
    std::enable_if_t<!std::is_same_v<std::decay_t<F>, thread> && !std::is_same_v<std::decay_t<F>, launch_tag> &&
                     !std::is_same_v<std::decay_t<F>, thread_name> &&
                     !std::is_base_of_v<function_base, std::decay_t<F>> &&
                     (sizeof...(Args) > 0 || !std::is_convertible_v<F, function0<void>>)>;

} // namespace detail

/// One thread of execution: started from a callable, or describing the
/// calling thread for comparison. Not synchronised: one object is joined,
/// compared and destroyed by one thread at a time.
///
/// A thread object can be moved, not copied, so threads can be returned from
/// functions and kept in standard containers.
class TORQA_API thread : private detail::noncopyable {
    // What the form that starts from a callable and arguments takes.
    template <class F, class... Args> using callable_form = detail::thread_callable<F, Args...>;

public:
    /// What native_handle() returns: a Win32 thread handle.
    using native_handle_type = void*;

    /// Identifies a thread: equal for the same thread, ordered, hashed by
    /// `std::hash`, printed as the OS thread identifier in decimal. A
    /// default-constructed id identifies no thread and prints as 0. The OS may
    /// give an identifier to a new thread once the thread that had it has
    /// ended and its handle is closed.
    class id {
    public:
        /// Identifies no thread. Never throws.
        id() noexcept = default;

        /// The OS thread identifier, 0 for no thread. Never throws.
        std::uint32_t native_id() const noexcept { return m_value; }

        /// True for the same thread.
        friend bool operator==(id a, id b) noexcept { return a.m_value == b.m_value; }
        /// True for different threads.
        friend bool operator!=(id a, id b) noexcept { return a.m_value != b.m_value; }
        /// An order of all ids; no thread comes first.
        friend bool operator<(id a, id b) noexcept { return a.m_value < b.m_value; }
        /// See operator<.
        friend bool operator>(id a, id b) noexcept { return b < a; }
        /// See operator<.
        friend bool operator<=(id a, id b) noexcept { return !(b < a); }
        /// See operator<.
        friend bool operator>=(id a, id b) noexcept { return !(a < b); }
        /// Writes the OS thread identifier in decimal.
        template <class Char, class Traits>
        friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out, id i)
        {
            return out << i.m_value;
        }

    private:
        friend class thread;
        explicit id(std::uint32_t value) noexcept
            : m_value(value)
        {
        }

        std::uint32_t m_value = 0;
    };

    /// Describes the calling thread; only for comparison. Never throws.
    thread();

    /// Starts a new thread that runs `callable(arguments...)`, as
    /// `std::thread` does: the callable and the arguments are decay-copied
    /// (moved from rvalues) on the calling thread, so move-only ones such as
    /// `std::unique_ptr` are accepted; the new thread invokes the copies as
    /// rvalues exactly once and destroys them before it ends. Returns once
    /// the new thread has taken them over. Whatever the callable throws ends
    /// the new thread with exit code 0, is kept for exception() and is told
    /// to the process's handler (see set_thread_exception_handler()). (A
    /// copyable callable without
    /// arguments converts to the wrapper of the form above instead, with the
    /// same effect.)
    ///
    /// Throws what the copies or their allocation throw, and
    /// thread_resource_error when no thread can be started or the start
    /// handshake's mutex or condition cannot be created; then the copies are
    /// destroyed on the calling thread, never run.
    template <class F, class... Args, class = callable_form<F, Args...>>
    explicit thread(F&& callable, Args&&... arguments)
        : thread(thread_name(nullptr), std::forward<F>(callable), std::forward<Args>(arguments)...)
    {
    }

    /// As the form above, but the new thread is named `name` before the
    /// callable runs (see thread_name).
    template <class F, class... Args, class = callable_form<F, Args...>>
    thread(const thread_name& name, F&& callable, Args&&... arguments)
        : thread(detail::launch_tag(), name,
                 std::make_unique<detail::thread_launch<std::decay_t<F>, std::decay_t<Args>...>>(
                     std::forward<F>(callable), std::forward<Args>(arguments)...))
    {
    }

    /// Starts a new thread that runs a copy of `threadfunc` (any callable
    /// converts), and returns once the new thread holds that copy: the
    /// caller may then change or destroy its wrapper. Whatever the callable
    /// throws, and bad_function_call for an empty wrapper, ends the new
    /// thread with exit code 0, is kept for exception() and is told to the
    /// process's handler (see set_thread_exception_handler()).
    ///
    /// Throws thread_resource_error when no thread can be started, when the
    /// start handshake's mutex or condition cannot be created, or when the
    /// new thread cannot copy the callable (it then ends at once, and this
    /// constructor waits for that). Nothing is left behind.
    explicit thread(const function0<void, std::allocator<function_base>>& threadfunc);

    /// As the form above, but the new thread is named `name` before the
    /// callable runs (see thread_name).
    thread(const thread_name& name, const function0<void, std::allocator<function_base>>& threadfunc);

    /// Closes the thread's handle unless it has been joined. Never waits: a
    /// thread still running goes on running, detached.
    ~thread();

    /// Takes over what `other` describes; `other` describes no thread
    /// afterwards (not joinable, get_id() is id(), native_handle() null).
    /// Never throws.
    thread(thread&& other) noexcept;

    /// Detaches this object's thread first if it is joinable, as the
    /// destructor does (its handle is closed and the thread runs on), where
    /// `std::thread` would end the process; then takes over what `other`
    /// describes, and `other` describes no thread. Assigning an object to
    /// itself changes nothing. Never throws.
    thread& operator=(thread&& other) noexcept;

    /// Exchanges what the two objects describe, the exception kept for
    /// exception() included. Never throws.
    void swap(thread& other) noexcept;

    /// True when get_id() is the same for both objects: they describe the
    /// same thread, or both describe none (joined, detached, moved from or
    /// never started).
    bool operator==(const thread& other) const;
    /// True when get_id() differs.
    bool operator!=(const thread& other) const;

    /// Blocks without limit until the thread has ended, then closes its
    /// handle; afterwards the object is joined and the destructor closes
    /// nothing. Returns at once, doing nothing, on an object that was never
    /// started or is already joined, and when called by the very thread it
    /// describes (which would otherwise wait for itself for ever); the object
    /// can still be joined by another thread then.
    void join();

    /// Lets the thread run on unjoined, as the destructor does: closes the
    /// thread's handle, and the object describes no thread afterwards (not
    /// joinable, get_id() is id(), native_handle() null). Does nothing on an
    /// object that is not joinable: one describing the calling thread goes
    /// on describing it, and one joined, moved from or detached stays as it
    /// is; unlike `std::thread`, it never throws.
    void detach() noexcept;

    /// Waits until the thread has ended or the UTC clock has reached
    /// `deadline`. Returns true when it ended: the object is then joined, as
    /// after join(). Returns false when the deadline came first (never before
    /// it): the thread goes on and the object stays joinable. Returns true at
    /// once on an object that is not joinable, and false when called by the
    /// very thread it describes, which cannot end while it waits. Never
    /// throws.
    bool try_join_until(const xtime& deadline);

    /// try_join_until() a time point of any clock; never false before
    /// `Clock` has reached it. Never throws unless `Clock::now()` does.
    template <class Clock, class Duration> bool try_join_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return detail::until(deadline, [this](const xtime& t) { return try_join_until(t); });
    }

    /// try_join_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool try_join_for(const std::chrono::duration<Rep, Period>& timeout)
    {
        return try_join_until(detail::steady_deadline(timeout));
    }

    /// Blocks until the thread has ended (true: the object is joined, as
    /// after join()) or a stop is requested on `token`'s state (false: the
    /// thread goes on and the object stays joinable); a stop requested
    /// before still joins a thread that has ended. Returns true at once on
    /// an object that is not joinable, and false when called by the very
    /// thread it describes. `Token` is torqa::stop_token, or std::stop_token
    /// under C++20 (see stop_token.hpp).
    template <class Token, stop_token_form<Token> = 0> bool join(const Token& token)
    {
        return detail::with_stop_token(token, [this](const stop_token& t) { return join_unless_stopped(nullptr, t); });
    }

    /// As try_join_until(xtime), but also gives up (false) once a stop is
    /// requested on `token`'s state, as join(token) does.
    template <class Token, stop_token_form<Token> = 0> bool try_join_until(const xtime& deadline, const Token& token)
    {
        return detail::with_stop_token(
            token, [this, &deadline](const stop_token& t) { return join_unless_stopped(&deadline, t); });
    }

    /// As try_join_until() to `deadline` on its own clock, but also gives up
    /// once a stop is requested on `token`'s state.
    template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
    bool try_join_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token)
    {
        return detail::with_stop_token(token, [this, &deadline](const stop_token& t) {
            return detail::until_unless_stopped(deadline, t,
                                                [this, &t](const xtime& x) { return join_unless_stopped(&x, t); });
        });
    }

    /// try_join_until() with a token, to the time `timeout` from now on
    /// `steady_clock`.
    template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
    bool try_join_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token)
    {
        return try_join_until(detail::steady_deadline(timeout), token);
    }

    /// What escaped the thread's callable: once the object is joined (by
    /// join() or a try_join that returned true), the `std::exception_ptr`
    /// of the exception that ended the thread (bad_function_call for an
    /// empty wrapper), or null when the callable returned. Null before the
    /// object is joined, for an object describing the calling thread and for
    /// a moved-from one: the exception moves with the object. Never throws.
    std::exception_ptr exception() const noexcept;

    /// Suspends the calling thread until the clock reaches `xt`, making at
    /// most five waits, so it can return a little early when the clock moves
    /// slower than the waits. A deadline already past makes one zero-length
    /// wait.
    static void sleep(const xtime& xt);

    /// Gives up the rest of the calling thread's time slice.
    static void yield();

    /// Suspends the calling thread until `Clock` has reached `deadline`;
    /// never returns before it by `Clock`. A deadline already reached makes
    /// one zero-length wait.
    template <class Clock, class Duration>
    static void sleep_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        detail::until(deadline, [](const xtime& t) {
            sleep(t);
            return false;
        });
    }

    /// sleep_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> static void sleep_for(const std::chrono::duration<Rep, Period>& timeout)
    {
        sleep_until(detail::steady_deadline(timeout));
    }

    /// True from a start until join(), also once the thread has ended; false
    /// for an object describing the calling thread, a joined one and a
    /// moved-from one. Never throws.
    bool joinable() const noexcept;

    /// The thread this object describes; id() once it is joined or moved
    /// from. Never throws.
    id get_id() const noexcept;

    /// The thread's Win32 handle, owned by this object, for calls torqa does
    /// not make: valid until join() or destruction. For an object describing
    /// the calling thread, the pseudo-handle that means "the calling thread"
    /// wherever it is used. Null once the object is joined or moved from.
    /// Never throws.
    native_handle_type native_handle() const noexcept;

    /// The number of logical processors the system has (in all processor
    /// groups); 0 if it cannot be told. Never throws.
    static unsigned hardware_concurrency() noexcept;

    /// Names the thread for debuggers and tools, from a UTF-8 string, where
    /// the system has SetThreadDescription (Windows 10 version 1607 and
    /// later). Returns true when named; false, naming nothing, where the
    /// system lacks it, when the call fails, for a null or invalid UTF-8
    /// name, and for a joined or moved-from object. An object describing the
    /// calling thread names the calling thread. Never throws.
    bool set_name(const char* name) const noexcept;

private:
    template <class Launch>
    thread(detail::launch_tag, const thread_name& name, std::unique_ptr<Launch>&& launch)
        : thread(name, detail::launch_function<Launch>(launch.get()))
    {
        // Started: the new thread has taken the launch over.
        launch.release();
    }

    friend struct detail::thread_access;

    // The joins with a deadline or a token: without limit when `deadline` is
    // null, and until a stop is requested on `token`.
    bool join_unless_stopped(const xtime* deadline, const stop_token& token);

    void* m_os_handle;
    std::uint32_t m_os_thread_id;
    bool m_handle_open;
    detail::thread_record* m_record;
    std::exception_ptr m_escaped;
};

/// What set_thread_exception_handler() takes: called on a thread that
/// torqa started, as it ends by an exception, with that exception, the
/// thread's id and its name (set by set_name(), as UTF-8), or null when it
/// has none. A name set while the thread ends arrives whole or not at all.
using thread_exception_handler = void (*)(std::exception_ptr escaped, thread::id ending, const char* name);

/// Makes `handler` the process's handler of exceptions that escape a thread
/// torqa started (a thread object's or a thread_group member's, and a
/// jthread's), and returns the one it replaces. The handler is called on
/// the ending thread, before join() returns for it, once for each such
/// exception; an exception that the handler throws is dropped. Null calls
/// nothing. The first handler, the default, prints one line naming the
/// thread and the exception's `what()` to standard error in a debug build of
/// the library, and does nothing in a release build. Either way the thread
/// then ends with exit code 0, the process goes on and the exception is kept
/// for thread::exception(). May be called from any thread at any time; a
/// thread ending meanwhile calls the old handler or the new one. Never
/// throws.
TORQA_API thread_exception_handler set_thread_exception_handler(thread_exception_handler handler) noexcept;

/// An owning collection of thread objects. All operations but destruction
/// may be called from any thread at once; they serialise on one mutex.
class TORQA_API thread_group : private detail::noncopyable {
    // What the form that starts from a callable and arguments takes.
    template <class F, class... Args> using callable_form = detail::thread_callable<F, Args...>;

public:
    /// An empty group. Throws thread_resource_error when its mutex cannot be
    /// created.
    thread_group();

    /// Destroys every member without joining it (running threads go on,
    /// detached). No other thread may use the group meanwhile.
    ~thread_group();

    /// Starts a thread running a copy of `threadfunc` and makes it a member;
    /// the returned object stays owned by the group. Throws as the thread
    /// constructor does, or the allocator's exception when the object or the
    /// list entry cannot be allocated; the group is then unchanged (a thread
    /// already started goes on, detached).
    thread* create_thread(const function0<void, std::allocator<function_base>>& threadfunc);

    /// As the form above, but the new thread is named `name` before the
    /// callable runs (see thread_name).
    thread* create_thread(const thread_name& name, const function0<void, std::allocator<function_base>>& threadfunc);

    /// Starts a thread running `callable(arguments...)`, as the thread
    /// constructor of that form does (move-only callables and arguments
    /// included), and makes it a member, as the other form does; a copyable
    /// callable without arguments takes the other form.
    template <class F, class... Args, class = callable_form<F, Args...>>
    thread* create_thread(F&& callable, Args&&... arguments)
    {
        return create_thread(thread_name(nullptr), std::forward<F>(callable), std::forward<Args>(arguments)...);
    }

    /// As the form above, but the new thread is named `name` before the
    /// callable runs (see thread_name).
    template <class F, class... Args, class = callable_form<F, Args...>>
    thread* create_thread(const thread_name& name, F&& callable, Args&&... arguments)
    {
        std::unique_ptr<thread> created(new thread(name, std::forward<F>(callable), std::forward<Args>(arguments)...));
        add_thread(created.get());
        return created.release();
    }

    /// Makes `thrd`, a thread object allocated alone with new, a member and
    /// gives the group its ownership. A null pointer is ignored. Adding a
    /// member again changes nothing (a debug build reports it). Throws the
    /// allocator's exception when no list entry can be allocated; the caller
    /// then still owns `thrd`.
    void add_thread(thread* thrd);

    /// Takes `thrd` off the group without destroying it; the caller owns it
    /// again. A pointer that is not a member changes nothing (a debug build
    /// reports it).
    void remove_thread(thread* thrd);

    /// Joins every member in the order they joined the group, holding the
    /// group's mutex throughout: additions and removals by other threads
    /// wait until it returns, so a member that calls them meanwhile deadlocks.
    /// Members stay listed; joining them again returns at once.
    void join_all();

    /// Joins the members as join_all() does, but gives up once the UTC clock
    /// has reached `deadline` (never before it). Returns true when every
    /// member has ended and is joined; false when one was still running at
    /// the deadline, which stays joinable (members joined before it stay
    /// joined). It never holds the group's mutex while it waits: members and
    /// other threads may add and remove threads meanwhile, and a thread added
    /// meanwhile is joined too. A member that calls it is not waited for, as
    /// join_all() does not wait for it. Throws thread_resource_error, having
    /// joined nothing further, when no handle of a member's thread can be
    /// made to wait on.
    bool try_join_all_until(const xtime& deadline);

    /// try_join_all_until() a time point of any clock; never false before
    /// `Clock` has reached it.
    template <class Clock, class Duration>
    bool try_join_all_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return detail::until(deadline, [this](const xtime& t) { return try_join_all_until(t); });
    }

    /// try_join_all_until() the time `timeout` from now on `steady_clock`.
    template <class Rep, class Period> bool try_join_all_for(const std::chrono::duration<Rep, Period>& timeout)
    {
        return try_join_all_until(detail::steady_deadline(timeout));
    }

    /// The first exception that escaped a member's callable, in the order of
    /// the members, among the members join_all() or try_join_all_until() has
    /// joined so far; null when none escaped. Kept for the group's life,
    /// also when that member is removed later. Never throws.
    std::exception_ptr exception() const noexcept;

    /// How many members the group has at this moment (joined ones included).
    /// Waits while another thread is inside an operation that holds the
    /// group's mutex, join_all() included. Never throws.
    std::size_t size() const noexcept;

private:
    friend struct detail::thread_access;

    std::list<thread*> m_threads;
    mutable mutex m_list_mutex;
    std::exception_ptr m_first_escaped;
};

/// Exchanges what two thread objects describe, as thread::swap() does.
/// Never throws.
inline void swap(thread& a, thread& b) noexcept
{
    a.swap(b);
}

/// Operations on the calling thread.
namespace this_thread {

/// The calling thread's id. Never throws.
inline thread::id get_id() noexcept
{
    return thread().get_id();
}

/// Names the calling thread, as thread::set_name() does. Never throws.
inline bool set_name(const char* name) noexcept
{
    return thread().set_name(name);
}

/// Gives up the rest of the calling thread's time slice, as thread::yield()
/// does.
inline void yield()
{
    thread::yield();
}

/// Suspends the calling thread until `Clock` has reached `deadline`, as
/// thread::sleep_until() does; never returns before it by `Clock`.
template <class Clock, class Duration> void sleep_until(const std::chrono::time_point<Clock, Duration>& deadline)
{
    thread::sleep_until(deadline);
}

/// Suspends the calling thread for at least `timeout` on `steady_clock`, as
/// thread::sleep_for() does.
template <class Rep, class Period> void sleep_for(const std::chrono::duration<Rep, Period>& timeout)
{
    thread::sleep_for(timeout);
}

} // namespace this_thread

} // namespace torqa

/// @cond
namespace std {
/// Hashes a thread id, for unordered containers.
template <> struct hash<torqa::thread::id> {
    /// The hash of the OS thread identifier. Never throws.
    std::size_t operator()(torqa::thread::id i) const noexcept { return std::hash<std::uint32_t>()(i.native_id()); }
};
} // namespace std
/// @endcond

#endif

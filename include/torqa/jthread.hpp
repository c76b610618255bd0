/// @file
/// A thread that is asked to stop and joined when its object goes.
///
///     torqa::jthread worker([](torqa::stop_token stop, int id) {
///         while (!stop.stop_requested()) {
///             torqa::this_thread::sleep_for(std::chrono::milliseconds(100), stop);
///         }
///     }, 7);
///     // ~jthread: worker.request_stop(), then worker.join()
///
/// Choose it over torqa::thread when the thread must not outlive the scope
/// that started it (an exception unwinding between the start and the join
/// included), and when the thread's work should end on request.
#ifndef TORQA_JTHREAD_HPP
#define TORQA_JTHREAD_HPP

#include <torqa/config.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace torqa {

/// A thread object that owns a stop source and, on destruction and on move
/// assignment over a running thread, requests a stop and joins the thread.
/// It has the members of thread (see thread.hpp), with the same contracts:
/// escaped exceptions reach exception() and the process's handler in the
/// same way. Not synchronised: one object is used by one thread at a time;
/// its stop source may be used from any thread.
class jthread : private thread {
    // What the starting constructor takes: anything but a jthread (its move)
    // and the start's own tag.
    template <class F>
    using callable_form = std::enable_if_t<!std::is_same_v<std::decay_t<F>, jthread> &&
                                           !std::is_same_v<std::decay_t<F>, detail::launch_tag> &&
                                           !std::is_same_v<std::decay_t<F>, thread_name>>;

public:
    /// Identifies a thread, as thread::id.
    using id = thread::id;
    /// What native_handle() returns, as for thread.
    using native_handle_type = thread::native_handle_type;

    /// Describes no thread and has a source without a state. Never throws.
    TORQA_API jthread() noexcept;

    /// Makes a stop source, then starts a new thread as the thread
    /// constructor of that form does: with `callable(token, arguments...)`,
    /// where `token` is the source's token, when the callable takes a
    /// stop_token first, and `callable(arguments...)` otherwise. Compiled as
    /// C++20, a callable that takes a std::stop_token first gets one that
    /// request_stop() stops as well. Throws as that constructor does, and
    /// thread_resource_error when the stop source cannot be made; nothing is
    /// left behind.
    template <class F, class... Args, class = callable_form<F>>
    explicit jthread(F&& callable, Args&&... arguments)
        : jthread(thread_name(nullptr), std::forward<F>(callable), std::forward<Args>(arguments)...)
    {
    }

    /// As the form above, but the new thread is named `name` before the
    /// callable runs (see thread_name).
    template <class F, class... Args, class = callable_form<F>>
    jthread(const thread_name& name, F&& callable, Args&&... arguments)
        : jthread(detail::launch_tag(), name, stop_source(), std::forward<F>(callable),
                  std::forward<Args>(arguments)...)
    {
    }

    /// When joinable, request_stop() and then join(): blocks until the thread
    /// has ended, unless the thread itself destroys the object (join()
    /// returns at once then, and the thread runs on, detached). Never throws.
    TORQA_API ~jthread();

    /// Takes over `other`'s thread and stop source; `other` has neither
    /// afterwards. Never throws.
    TORQA_API jthread(jthread&& other) noexcept;

    /// When joinable, request_stop() and join() as the destructor does; then
    /// takes over `other`'s thread and stop source, and `other` has neither.
    /// Assigning an object to itself changes nothing. Never throws.
    TORQA_API jthread& operator=(jthread&& other) noexcept;

    using thread::detach;
    using thread::exception;
    using thread::get_id;
    using thread::hardware_concurrency;
    using thread::join;
    using thread::joinable;
    using thread::native_handle;
    using thread::set_name;
    using thread::try_join_for;
    using thread::try_join_until;

    /// A copy of the object's stop source (one without a state for an
    /// object that has none). Never throws.
    TORQA_API stop_source get_stop_source() const noexcept;
    /// A token of the object's stop source. Never throws.
    TORQA_API stop_token get_stop_token() const noexcept;
    /// Requests a stop on the object's source, as stop_source::request_stop()
    /// does, and returns what it returns. Never throws.
    TORQA_API bool request_stop() noexcept;

    /// Exchanges the threads and stop sources of the two objects. Never
    /// throws.
    TORQA_API void swap(jthread& other) noexcept;
    /// Exchanges the threads and stop sources of the two objects.
    friend void swap(jthread& a, jthread& b) noexcept { a.swap(b); }

private:
    // The source is made first and outlives the start, which hands its token
    // to the new thread.
    template <class F, class... Args>
    jthread(detail::launch_tag, const thread_name& name, stop_source&& stop, F&& callable, Args&&... arguments)
        : thread(start(name, stop, std::forward<F>(callable), std::forward<Args>(arguments)...))
        , m_stop(std::move(stop))
    {
    }

    template <class F, class... Args>
    static thread start(const thread_name& name, const stop_source& stop, F&& callable, Args&&... arguments)
    {
        using callable_type = std::decay_t<F>;
        if constexpr (std::is_invocable_v<callable_type, stop_token, std::decay_t<Args>...>) {
            return thread(name, std::forward<F>(callable), stop.get_token(), std::forward<Args>(arguments)...);
#ifdef TORQA_STD_STOP_TOKEN
        } else if constexpr (std::is_invocable_v<callable_type, std::stop_token, std::decay_t<Args>...>) {
            return thread(name, std_token_relay<callable_type>{std::forward<F>(callable)}, stop.get_token(),
                          std::forward<Args>(arguments)...);
#endif
        } else {
            static_assert(std::is_invocable_v<callable_type, std::decay_t<Args>...>,
                          "torqa::jthread: the callable cannot be invoked with rvalue copies of the arguments "
                          "given; torqa::jthread passes a torqa::stop_token (or std::stop_token) as the first "
                          "argument to a callable that takes one");
            return thread(name, std::forward<F>(callable), std::forward<Args>(arguments)...);
        }
    }

#ifdef TORQA_STD_STOP_TOKEN
    // Runs a callable that takes a std::stop_token, on the new thread: its
    // token is stopped by a stop request on the jthread's source.
    template <class F> struct std_token_relay {
        F m_callable;

        template <class... Args> void operator()(const stop_token& token, Args&&... arguments)
        {
            std::stop_source relayed;
            const stop_callback relay(token, [&relayed]() noexcept { relayed.request_stop(); });
            std::invoke(std::move(m_callable), relayed.get_token(), std::forward<Args>(arguments)...);
        }
    };
#endif

    stop_source m_stop;
};

} // namespace torqa

#endif

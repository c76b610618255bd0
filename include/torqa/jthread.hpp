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
                                           !std::is_same_v<std::decay_t<F>, detail::launch_tag>>;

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
    /// stop_token first, and `callable(arguments...)` otherwise. Throws as
    /// that constructor does, and thread_resource_error when the stop source
    /// cannot be made; nothing is left behind.
    template <class F, class... Args, class = callable_form<F>>
    explicit jthread(F&& callable, Args&&... arguments)
        : jthread(detail::launch_tag(), stop_source(), std::forward<F>(callable), std::forward<Args>(arguments)...)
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
    jthread(detail::launch_tag, stop_source&& stop, F&& callable, Args&&... arguments)
        : thread(start(stop, std::forward<F>(callable), std::forward<Args>(arguments)...))
        , m_stop(std::move(stop))
    {
    }

    template <class F, class... Args> static thread start(const stop_source& stop, F&& callable, Args&&... arguments)
    {
        if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>) {
            return thread(std::forward<F>(callable), stop.get_token(), std::forward<Args>(arguments)...);
        } else {
            return thread(std::forward<F>(callable), std::forward<Args>(arguments)...);
        }
    }

    stop_source m_stop;
};

} // namespace torqa

#endif

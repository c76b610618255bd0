/// @file
/// Stop requests: a `stop_source` asks, the `stop_token`s it hands out see
/// the request, and a `stop_callback` runs code when it comes.
///
///     torqa::stop_source stop;
///     torqa::thread worker([token = stop.get_token()] {
///         while (!token.stop_requested()) {
///             torqa::this_thread::sleep_for(std::chrono::seconds(1), token); // ends early on a request
///         }
///     });
///     torqa::stop_callback on_stop(stop.get_token(), [&] { wake_up.notify_all(); });
///     stop.request_stop(); // runs on_stop's callable here, then returns
///     worker.join();
///
/// A source and its copies share one stop state with every token taken from
/// them; the state lives while a source, a token or a callback refers to it.
/// A stop is requested once: the first request_stop() sets the state
/// stopped and runs the registered callbacks on the requesting thread, one
/// at a time, in the order they were registered; a callback registered
/// after the request runs at once, on the registering thread. All operations
/// may be called from any thread at once.
///
/// Every blocking operation has a form with a token that ends early on a
/// stop request and says whether it got what it waited for: condition's
/// waits (condition.hpp), the semaphores' acquires, the latch's and the
/// barrier's waits, thread's joins, the reader-writer mutexes' locks and the
/// sleeps below. None of them misses a request that races with the start of
/// its wait. Compiled as C++20, each of them also takes a `std::stop_token`:
/// the call then makes a stop state of its own that follows the std token's
/// request (its OS objects are made and closed by the call, which throws
/// thread_resource_error when they cannot be had).
#ifndef TORQA_STOP_TOKEN_HPP
#define TORQA_STOP_TOKEN_HPP

#include <torqa/chrono.hpp>
#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/detail/stop_callback_node.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#if __cplusplus >= 202002L && __has_include(<stop_token>)
#include <atomic>
#include <stop_token>
#include <thread>
#endif
#if defined(__cpp_lib_jthread)
/// Defined to 1 where the standard's std::stop_token exists: every form that
/// takes a stop_token also takes one of those.
#define TORQA_STD_STOP_TOKEN 1
#endif

namespace torqa {

class stop_token;

namespace detail {

/// A stop state: its flag, its callback list and the OS objects its waits
/// block on. Defined in the library.
class stop_state;

/// Reaches a token's state.
struct stop_access;

/// Takes a further reference to `state`, which must not be null. Never
/// throws.
TORQA_API void stop_state_acquire(stop_state* state) noexcept;

/// Gives a reference to `state` back; the last one frees it. Null is
/// ignored. Never throws.
TORQA_API void stop_state_release(stop_state* state) noexcept;

/// Registers `node` with `state` and returns true; false, registering
/// nothing, once a stop has been requested (the caller then runs the
/// callback itself). Never throws.
TORQA_API bool stop_state_register(stop_state* state, stop_callback_node* node) noexcept;

/// Takes `node` off `state`'s list. When its callback is running on another
/// thread, waits until it has returned; when it runs on the calling thread
/// (the callback destroys its own stop_callback), returns at once. Never
/// throws.
TORQA_API void stop_state_unregister(stop_state* state, stop_callback_node* node) noexcept;

/// Blocks until a stop is requested on `token`'s state (true) or the UTC
/// clock has reached `deadline` (false); never false before it. A token
/// without a state only sleeps. Never throws.
TORQA_API bool stop_wait(const stop_token& token, const xtime& deadline) noexcept;

} // namespace detail

/// Tag of the stop_source constructor that makes a source without a state.
struct nostopstate_t {
    /// Only for the constant below.
    explicit nostopstate_t() = default;
};

/// Chooses the stop_source constructor that makes a source without a state.
inline constexpr nostopstate_t nostopstate{};

/// Sees whether a stop has been requested on the state it refers to. A
/// default-constructed token refers to none. Copying a token refers to the
/// same state. Never throws.
class stop_token {
public:
    /// Refers to no state: no stop is possible.
    TORQA_API stop_token() noexcept;
    /// Refers to the state `other` refers to.
    TORQA_API stop_token(const stop_token& other) noexcept;
    /// Takes over `other`'s state; `other` refers to none afterwards.
    TORQA_API stop_token(stop_token&& other) noexcept;
    /// Gives its reference to the state back.
    TORQA_API ~stop_token();
    /// Refers to the state `other` refers to.
    TORQA_API stop_token& operator=(const stop_token& other) noexcept;
    /// Takes over `other`'s state; `other` refers to none afterwards.
    TORQA_API stop_token& operator=(stop_token&& other) noexcept;

    /// True once a stop has been requested on the state.
    TORQA_API bool stop_requested() const noexcept;
    /// True when a stop has been requested, or still can be: a source of the
    /// state still exists. False for a token without a state.
    TORQA_API bool stop_possible() const noexcept;

    /// Exchanges the states of the two tokens.
    void swap(stop_token& other) noexcept { std::swap(m_state, other.m_state); }
    /// Exchanges the states of the two tokens.
    friend void swap(stop_token& a, stop_token& b) noexcept { a.swap(b); }
    /// True when both refer to the same state, or both to none.
    friend bool operator==(const stop_token& a, const stop_token& b) noexcept { return a.m_state == b.m_state; }
    /// True when they refer to different states.
    friend bool operator!=(const stop_token& a, const stop_token& b) noexcept { return !(a == b); }

private:
    friend class stop_source;
    friend struct detail::stop_access;
    explicit stop_token(detail::stop_state* state) noexcept;

    detail::stop_state* m_state;
};

namespace detail {

struct stop_access {
    /// The state `token` refers to, null for none.
    static stop_state* state_of(const stop_token& token) noexcept { return token.m_state; }
    /// The state `token` refers to, with its reference; `token` refers to
    /// none afterwards.
    static stop_state* take(stop_token& token) noexcept { return std::exchange(token.m_state, nullptr); }
};

} // namespace detail

/// Requests a stop on its state. Copying a source refers to the same state;
/// a stop stays possible for the tokens while any source of the state
/// exists. Never throws, but for the constructor that makes a state.
class stop_source {
public:
    /// Makes a new state, not stopped. Throws thread_resource_error when its
    /// storage or its OS objects cannot be had.
    TORQA_API stop_source();
    /// A source without a state: request_stop() does nothing.
    TORQA_API explicit stop_source(nostopstate_t) noexcept;
    /// Refers to the state `other` refers to.
    TORQA_API stop_source(const stop_source& other) noexcept;
    /// Takes over `other`'s state; `other` has none afterwards.
    TORQA_API stop_source(stop_source&& other) noexcept;
    /// Gives its reference to the state back.
    TORQA_API ~stop_source();
    /// Refers to the state `other` refers to.
    TORQA_API stop_source& operator=(const stop_source& other) noexcept;
    /// Takes over `other`'s state; `other` has none afterwards.
    TORQA_API stop_source& operator=(stop_source&& other) noexcept;

    /// Requests a stop: the first request on the state sets it stopped,
    /// wakes the waits and sleeps with its tokens and runs the registered
    /// callbacks on the calling thread before it returns true. False, doing
    /// nothing, when a stop was requested before (the callbacks may still be
    /// running on the thread that requested it) or there is no state.
    TORQA_API bool request_stop() noexcept;
    /// True once a stop has been requested on the state.
    TORQA_API bool stop_requested() const noexcept;
    /// True when the source has a state.
    TORQA_API bool stop_possible() const noexcept;
    /// A token of the state; one without a state when there is none.
    TORQA_API stop_token get_token() const noexcept;

    /// Exchanges the states of the two sources.
    void swap(stop_source& other) noexcept { std::swap(m_state, other.m_state); }
    /// Exchanges the states of the two sources.
    friend void swap(stop_source& a, stop_source& b) noexcept { a.swap(b); }
    /// True when both refer to the same state, or both to none.
    friend bool operator==(const stop_source& a, const stop_source& b) noexcept { return a.m_state == b.m_state; }
    /// True when they refer to different states.
    friend bool operator!=(const stop_source& a, const stop_source& b) noexcept { return !(a == b); }

private:
    detail::stop_state* m_state;
};

/// Runs a callable once a stop is requested on a token's state: on the
/// requesting thread, or at once on the constructing thread when the stop
/// was requested before. It is never run once the stop_callback has been
/// destroyed. An exception from the callable ends the process
/// (std::terminate). It can be neither copied nor moved.
template <class Callback> class stop_callback : private detail::noncopyable {
    static_assert(std::is_invocable_v<Callback>,
                  "torqa::stop_callback: the callback cannot be called without arguments");

public:
    /// The callable's type.
    using callback_type = Callback;

    /// Keeps `callback` (constructed from the argument) and registers it
    /// with `token`'s state; runs it before returning when a stop was
    /// requested already. Does nothing else for a token without a state.
    /// Throws only what constructing the callable throws.
    template <class C, class = std::enable_if_t<std::is_constructible_v<Callback, C>>>
    explicit stop_callback(const stop_token& token, C&& callback) noexcept(std::is_nothrow_constructible_v<Callback, C>)
        : stop_callback(stop_token(token), std::forward<C>(callback))
    {
    }

    /// As the form above, but takes `token`'s state over: `token` refers to
    /// none afterwards. When constructing the callable throws, `token` is
    /// left as it was.
    template <class C, class = std::enable_if_t<std::is_constructible_v<Callback, C>>>
    explicit stop_callback(stop_token&& token, C&& callback) noexcept(std::is_nothrow_constructible_v<Callback, C>)
        : m_node(std::in_place, std::forward<C>(callback))
        , m_state(detail::stop_access::take(token))
    {
        if (m_state != nullptr && !detail::stop_state_register(m_state, std::addressof(m_node))) {
            node::run(std::addressof(m_node));
        }
    }

    /// Unregisters the callable. Waits for it to return when it is running
    /// on another thread; does not wait when the callable itself destroys
    /// this object. Never throws.
    ~stop_callback()
    {
        if (m_state != nullptr) {
            detail::stop_state_unregister(m_state, std::addressof(m_node));
            detail::stop_state_release(m_state);
        }
    }

private:
    struct node : detail::stop_callback_node {
        template <class C>
        node(std::in_place_t, C&& callback)
            : detail::stop_callback_node(&run)
            , m_callback(std::forward<C>(callback))
        {
        }
        static void run(detail::stop_callback_node* self) noexcept
        {
            std::invoke(std::forward<Callback>(static_cast<node*>(self)->m_callback));
        }
        Callback m_callback;
    };

    node m_node;
    detail::stop_state* m_state;
};

/// A stop_callback of the callable's own type.
template <class Callback> stop_callback(stop_token, Callback) -> stop_callback<Callback>;

/// True for the token types that the forms with a token take:
/// torqa::stop_token, and std::stop_token under C++20.
template <class Token> struct is_stop_token : std::is_same<Token, stop_token> {
};
#ifdef TORQA_STD_STOP_TOKEN
/// std::stop_token is one of them.
template <> struct is_stop_token<std::stop_token> : std::true_type {
};
#endif

/// What chooses the forms with a token: `Token` is torqa::stop_token, or
/// std::stop_token under C++20 (see the file's note).
template <class Token> using stop_token_form = std::enable_if_t<is_stop_token<Token>::value, int>;

namespace detail {

/// Calls `wait(token)`.
template <class Wait> decltype(auto) with_stop_token(const stop_token& token, Wait&& wait)
{
    return std::forward<Wait>(wait)(token);
}

#ifdef TORQA_STD_STOP_TOKEN
/// Calls `wait` with a token of a state of its own that a stop request on
/// `token` stops. Throws thread_resource_error when that state cannot be
/// made.
template <class Wait> decltype(auto) with_stop_token(const std::stop_token& token, Wait&& wait)
{
    if (!token.stop_possible()) {
        return std::forward<Wait>(wait)(stop_token());
    }
    // This compiler's std::stop_callback destructor can miss the wake-up it
    // waits for while its callable still runs on the requesting thread (its
    // atomic wait loses notifications), and the follower's request ends the
    // wait before the callable returns. So the relay goes only once its
    // callable has said it is done.
    struct relay_done {
        const stop_source& follower;
        const std::atomic<bool>& relayed;
        ~relay_done()
        {
            if (follower.stop_requested()) {
                while (!relayed.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
            }
        }
    };
    stop_source follower;
    std::atomic<bool> relayed{false};
    const std::stop_callback relay(token, [&follower, &relayed]() noexcept {
        follower.request_stop();
        relayed.store(true, std::memory_order_release);
    });
    const relay_done done{follower, relayed};
    return std::forward<Wait>(wait)(follower.get_token());
}
#endif

/// Makes attempt(xtime) toward `deadline`, as until() does, but also ends
/// once a stop is requested on `token`: returns whether an attempt succeeded.
template <class Clock, class Duration, class Attempt>
bool until_unless_stopped(const std::chrono::time_point<Clock, Duration>& deadline, const stop_token& token,
                          Attempt attempt)
{
    bool had = false;
    until(deadline, [&](const xtime& t) {
        had = attempt(t);
        return had || token.stop_requested();
    });
    return had;
}

} // namespace detail

/// Operations on the calling thread.
namespace this_thread {

/// Suspends the calling thread until `Clock` has reached `deadline` or a stop
/// is requested on `token`'s state, whichever comes first: true when the
/// time passed, false when stopped. Returns false at once when a stop was
/// requested before. Never returns before the deadline by `Clock` unless a
/// stop was requested. Takes a std::stop_token too under C++20 (see the
/// file's note). Never throws unless `Clock::now()` does.
template <class Clock, class Duration, class Token, stop_token_form<Token> = 0>
bool sleep_until(const std::chrono::time_point<Clock, Duration>& deadline, const Token& token)
{
    return detail::with_stop_token(token, [&deadline](const stop_token& t) {
        return !detail::until(deadline, [&t](const xtime& x) { return detail::stop_wait(t, x); });
    });
}

/// sleep_until() with a token, to the time `timeout` from now on
/// `steady_clock`: true when the time passed, false when stopped.
template <class Rep, class Period, class Token, stop_token_form<Token> = 0>
bool sleep_for(const std::chrono::duration<Rep, Period>& timeout, const Token& token)
{
    return this_thread::sleep_until(detail::steady_deadline(timeout), token);
}

} // namespace this_thread

} // namespace torqa

#endif

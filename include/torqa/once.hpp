/// @file
/// Running an initialisation routine exactly once per process.
///
/// Prefer a `once_flag` with the callable form, which cannot be given a
/// flag that is not 0 at first, and whose completed path is one acquire load
/// in the caller:
///
///     static torqa::once_flag once;
///     torqa::call_once(once, [&] { table = build(size); });
///
/// The forms on a caller's own `std::int32_t` flag remain for code that
/// keeps the flag word itself.
#ifndef TORQA_ONCE_HPP
#define TORQA_ONCE_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace torqa {

namespace detail {

// The completed check that every header form makes before it calls into the
// library: an acquire load that sees nonzero also sees everything the
// routine did before the flag was set. Completion is the expected outcome,
// so that the caller's code falls through on it and keeps the call to the
// library out of its path.
inline bool once_completed(const std::int32_t& flag) noexcept
{
    return __builtin_expect(static_cast<long>(__atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0), 1L) != 0;
}

#if !defined(TORQA_BUILDING)
// The library's call_once(routine, flag), reached under its exported name by
// the inline form below, which the tag names apart from it so that the two
// never clash in a program.
TORQA_API void exported_call_once(void (*routine)(), std::int32_t& flag) __asm__("_ZN5torqa9call_onceEPFvvERi");
#endif

} // namespace detail

/// Runs `routine` unless it has already completed for `flag`, so that it
/// completes exactly once per process however many threads call.
///
/// `flag` is the caller's, must be 0 before the first call, must stay at one
/// address while calls can be made with it, and must only be changed by
/// call_once, which sets it to 1 once `routine` has returned. Any nonzero
/// value counts as done.
///
/// When the flag is set, returns at once: one acquire load made here, in the
/// caller, with no call into the library, no interlocked operation, no
/// kernel object and no allocation; everything the routine did
/// before the flag was set is visible to the caller. Otherwise blocks on a
/// named kernel mutex private to this process and this flag, and returns only
/// after `routine` has returned, on this thread or on another one; everything
/// the routine did is then visible to the caller. Calls with different flags
/// do not block each other, and the routine may call call_once with another
/// flag.
///
/// Throws what `routine` throws; the flag then stays 0 and the next call runs
/// the routine again. Throws the allocator's exception if the guard's name
/// cannot be built, and thread_resource_error if the guard cannot be created
/// or waited for; the routine has not run in either case. Throws lock_error
/// when `routine` calls call_once with its own flag on the same thread, which
/// could never finish; unless the routine catches it, it leaves the outer call
/// too, with the flag still 0.
#if defined(TORQA_BUILDING)
TORQA_API void call_once(void (*routine)(), std::int32_t& flag);
#else
[[gnu::abi_tag("inline")]] inline void call_once(void (*routine)(), std::int32_t& flag)
{
    if (detail::once_completed(flag)) {
        return;
    }
    // The library checks the flag again.
    detail::exported_call_once(routine, flag);
}
#endif

namespace detail {

// The routine that the form with a callable hands to the exported call_once:
// it runs the invocation that the calling thread set up for it, innermost
// first when call_once calls nest on one thread.
template <class Invocation> struct once_invocation {
    static inline thread_local Invocation* s_current = nullptr;
    static void routine() { (*s_current)(); }
};

} // namespace detail

/// Runs `callable(arguments...)` unless a routine has already completed for
/// `flag`, with the same guarantees as the form above: exactly once per
/// process for the flag, the same blocking, the same exceptions (what the
/// callable throws leaves the flag 0, and a callable that calls call_once
/// with its own flag on the same thread gets lock_error). Both forms agree on
/// one flag: a routine completed through either counts for both. Of the
/// callers that race, only the one that runs uses its callable; the others
/// return once it has completed, without calling theirs. The callable and
/// the arguments are used as given (perfectly forwarded), never copied. When
/// the flag is set, returns after one acquire load made here, without a call
/// into the library.
///
///     static std::int32_t once = 0;
///     torqa::call_once(once, [&] { table = build(size); });
template <class Callable, class... Args> void call_once(std::int32_t& flag, Callable&& callable, Args&&... arguments)
{
    if (detail::once_completed(flag)) {
        return;
    }
    auto invocation = [&] { std::invoke(std::forward<Callable>(callable), std::forward<Args>(arguments)...); };
    using call = detail::once_invocation<decltype(invocation)>;
    // Restores the outer invocation of a nested call, also when this one throws.
    struct nesting {
        decltype(invocation)* outer;
        ~nesting() { call::s_current = outer; }
    } nested{call::s_current};
    call::s_current = std::addressof(invocation);
    call_once(&call::routine, flag);
}

/// The flag of a routine that runs once per process: the 32-bit flag word of
/// the forms above, 0 until a routine has completed for it, in a class that
/// starts it at 0 and cannot be copied. Its constructor is `constexpr`, so a
/// namespace-scope or `static` local once_flag is constant-initialised: it
/// is ready before any code runs, with no dynamic initialisation and no
/// guard of its own. It must stay at one address while calls can be made
/// with it (it cannot be moved).
class once_flag : private detail::noncopyable {
public:
    /// A flag whose routine has not run. Never throws.
    constexpr once_flag() noexcept = default;

private:
    friend void call_once(void (*routine)(), once_flag& flag);
    template <class Callable, class... Args>
    friend void call_once(once_flag& flag, Callable&& callable, Args&&... arguments);

    std::int32_t m_word = 0;
};

/// call_once(routine, flag's word): runs `routine` unless a routine has
/// already completed for `flag`, with the guarantees and exceptions of that
/// form. When the flag is set, returns after one acquire load made here,
/// without a call into the library.
inline void call_once(void (*routine)(), once_flag& flag)
{
    if (detail::once_completed(flag.m_word)) {
        return;
    }
    call_once(routine, flag.m_word);
}

/// call_once(flag's word, callable, arguments...): runs
/// `callable(arguments...)` unless a routine has already completed for
/// `flag`, with the guarantees and exceptions of that form; what the callable
/// throws leaves the flag retryable. When the flag is set, returns after one
/// acquire load made here, without a call into the library.
template <class Callable, class... Args> void call_once(once_flag& flag, Callable&& callable, Args&&... arguments)
{
    call_once(flag.m_word, std::forward<Callable>(callable), std::forward<Args>(arguments)...);
}

} // namespace torqa

#endif

/// @file
/// Running an initialisation routine exactly once per process.
#ifndef TORQA_ONCE_HPP
#define TORQA_ONCE_HPP

#include <torqa/config.hpp>

#include <cstdint>
#include <functional>
#include <utility>

namespace torqa {

/// Runs `routine` unless it has already completed for `flag`, so that it
/// completes exactly once per process however many threads call.
///
/// `flag` is the caller's, must be 0 before the first call, must stay at one
/// address while calls can be made with it, and must only be changed by
/// call_once, which sets it to 1 once `routine` has returned. Any nonzero
/// value counts as done.
///
/// When the flag is set, returns at once: one acquire load, no interlocked
/// operation, no kernel object, no allocation; everything the routine did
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
TORQA_API void call_once(void (*routine)(), std::int32_t& flag);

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
/// the arguments are used as given (perfectly forwarded), never copied.
///
///     static std::int32_t once = 0;
///     torqa::call_once(once, [&] { table = build(size); });
template <class Callable, class... Args> void call_once(std::int32_t& flag, Callable&& callable, Args&&... arguments)
{
    auto invocation = [&] { std::invoke(std::forward<Callable>(callable), std::forward<Args>(arguments)...); };
    using call = detail::once_invocation<decltype(invocation)>;
    // Restores the outer invocation of a nested call, also when this one throws.
    struct nesting {
        decltype(invocation)* outer;
        ~nesting() { call::s_current = outer; }
    } nested{call::s_current};
    call::s_current = &invocation;
    call_once(&call::routine, flag);
}

} // namespace torqa

#endif

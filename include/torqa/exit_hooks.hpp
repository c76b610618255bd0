/// @file
/// Functions that run when the thread that registered them ends.
#ifndef TORQA_EXIT_HOOKS_HPP
#define TORQA_EXIT_HOOKS_HPP

#include <torqa/config.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

extern "C" {

/// Registers `func` to be called when the calling thread ends.
///
/// A thread's functions run newest first: registered first, second and
/// third, they are called third, second and first. The same function may be
/// registered any number of times and is called once per registration.
/// Returns 0 when `func` is registered, -1 when it is not (`func` is null, or
/// no memory, or no thread-local storage for the thread's list); a failure
/// registers nothing. Never throws. A thread's first registration enters the
/// process-wide registry of the threads' lists, under a lock that other
/// threads' first registrations and thread ends take for as long as one
/// insertion or removal; later registrations take no lock.
///
/// The functions run on the ending thread, inside the loader's thread-detach
/// notification of torqa.dll, while the loader's lock is held. They must not
/// let exceptions escape, and must not wait for other threads, create
/// threads, or load or unload libraries: any of these can deadlock the
/// process. A function registered while the thread's functions are already
/// running is accepted (0) but never called, and so is one registered after
/// they have run: from the destructor of a C++ `thread_local` object, which
/// the run time calls after torqa.dll's thread-detach notification, when the
/// module runs no more code on that thread. The list made for such a late
/// registration stays allocated until torqa.dll is unloaded.
///
/// When torqa.dll is unloaded, the functions of the thread that unloads it
/// run; those of every other thread still alive are discarded without being
/// called. When the process ends (ExitProcess, or returning from `main`), the
/// other threads have already been ended by the OS: only the functions of the
/// thread that ends the process run, and the other threads' lists are left to
/// the OS.
TORQA_API std::int32_t on_thread_exit(void (*func)());
}

namespace torqa {
namespace detail {

/// Registers `invoke(context, true)` to be called when the calling thread
/// ends, in the order and under the rules of the plain form; where the plain
/// form's function would never be called, `invoke(context, false)` is called
/// instead (on the thread that unloads torqa.dll, or at the end of the
/// thread's run for a registration made during it), or nothing at all when
/// the process is ending. Returns 0, or -1 having registered nothing.
TORQA_API std::int32_t add_exit_callable(void (*invoke)(void* context, bool run), void* context);

// Runs the copy that torqa::on_thread_exit made of a callable, if asked, and
// destroys it.
template <class F> void run_exit_callable(void* context, bool run)
{
    const std::unique_ptr<F> callable(static_cast<F*>(context));
    if (run) {
        std::invoke(std::move(*callable));
    }
}

} // namespace detail

/// Registers a plain function, as the exported C-linkage on_thread_exit()
/// does.
inline std::int32_t on_thread_exit(void (*func)())
{
    return ::on_thread_exit(func);
}

/// Registers any callable (a lambda with captures included) to be called,
/// once, as an rvalue, when the calling thread ends, in one order with the
/// plain functions the thread registers: newest first, under the same rules
/// (see the C-linkage on_thread_exit()). The callable is decay-copied (moved
/// from an rvalue) onto the heap now, and destroyed on the ending thread once
/// called. (One that converts to a plain function pointer, such as a lambda
/// without captures, is registered as that function by the form above.) One that is never called, because it was
/// registered while the thread's functions were running or its thread outlived the module, is destroyed uncalled; when
/// the process is ending, the other threads' ones are left to the OS as their lists are.
///
/// Returns 0 when registered, -1 when not (no memory, or no thread-local
/// storage for the thread's list); a failure registers nothing and destroys
/// the copy. What the copy itself throws passes through, registering
/// nothing.
template <class F, class = std::enable_if_t<!std::is_convertible_v<F, void (*)()>>>
std::int32_t on_thread_exit(F&& func)
{
    using callable = std::decay_t<F>;
    static_assert(std::is_invocable_v<callable&&>, "torqa::on_thread_exit: the callable takes no arguments");
    std::unique_ptr<callable> copy(new (std::nothrow) callable(std::forward<F>(func)));
    if (!copy) {
        return -1;
    }
    if (detail::add_exit_callable(&detail::run_exit_callable<callable>, copy.get()) != 0) {
        return -1;
    }
    copy.release();
    return 0;
}

} // namespace torqa

#endif

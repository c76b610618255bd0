/// @file
/// Functions that run when the thread that registered them ends.
#ifndef TORQA_EXIT_HOOKS_HPP
#define TORQA_EXIT_HOOKS_HPP

#include <torqa/config.hpp>

#include <cstdint>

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

#endif

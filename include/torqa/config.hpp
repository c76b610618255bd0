/// @file
/// Import and export of torqa's interface, included by every public header.
#ifndef TORQA_CONFIG_HPP
#define TORQA_CONFIG_HPP

/// @namespace torqa
/// Every class, function and constant of torqa, by family, one header each:
/// - threads: thread.hpp (thread, thread_group, this_thread), jthread.hpp
///   (a thread stopped and joined when its object goes), stop_token.hpp
///   (stop_source, stop_token, stop_callback) and function.hpp (function0,
///   the callable a thread runs);
/// - mutexes: mutex.hpp and recursive_mutex.hpp (the six exclusive kinds),
///   shared_mutex.hpp (the reader-writer kinds), lockable.hpp (the
///   standard's members that the exclusive kinds share), lock.hpp (the lock
///   holders and lock_all) and lock_checks.hpp (the debug build's lock
///   checks, from the application's side);
/// - waiting for others: condition.hpp (condition variables), semaphore.hpp
///   (counting_semaphore, binary_semaphore), latch.hpp (a count down to zero,
///   once), barrier.hpp (a meeting point, in phases) and channel.hpp (a
///   queue of items between threads, bounded or not, that can be closed);
/// - tasks: future.hpp (future, shared_future, promise, packaged_task,
///   continuations and the task exception handler) and thread_pool.hpp
///   (thread_pool, its timers, default_pool and async);
/// - once and per thread: once.hpp (call_once, once_flag), tss.hpp
///   (thread_slot) and exit_hooks.hpp (functions run as a thread ends);
/// - time and errors: xtime.hpp (UTC time points), chrono.hpp (std::chrono
///   deadlines) and exceptions.hpp (lock_error, thread_resource_error).
///
/// A class that owns an OS object or a hold on one cannot be copied. Of
/// these, the lock holders and thread can be moved (constructed and assigned
/// from an rvalue, the moved-from object then holding or describing
/// nothing) and swapped; the mutexes, condition, thread_group, thread_slot
/// and once_flag can be neither copied, moved nor assigned, since their
/// address is what other threads and the OS refer to.
///
/// Thread-exit hooks are registered by ::on_thread_exit() (exit_hooks.hpp),
/// which is declared outside the namespace, with C linkage, or by
/// torqa::on_thread_exit(), which also takes any callable.
/// Which mutex kind to use: @ref choosing_a_mutex; the debug build's checks
/// of their use: @ref lock_checks.

/// @def TORQA_API
/// Marks the classes and functions that torqa.dll exports. The library is
/// built with TORQA_BUILDING defined and exports them; applications leave it
/// undefined and import them.

#if defined(TORQA_BUILDING)
#define TORQA_API __declspec(dllexport)
#else
#define TORQA_API __declspec(dllimport)
#endif

#endif

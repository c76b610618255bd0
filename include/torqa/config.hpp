/// @file
/// Import and export of torqa's interface, included by every public header.
#ifndef TORQA_CONFIG_HPP
#define TORQA_CONFIG_HPP

/// @namespace torqa
/// Every class, function and constant of torqa: threads and thread groups,
/// six mutex kinds held through lock holders, condition variables, one-time
/// initialisation, thread-specific storage and thread-exit hooks, with
/// absolute deadlines on the UTC clock.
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

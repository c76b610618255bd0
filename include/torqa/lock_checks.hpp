/// @file
/// The debug build's lock checks, from the application's side: whether the
/// loaded DLL has them, what a report does, and the call sites and names
/// that reports give. The checks themselves, and the reports' forms, are
/// described with the mutex kinds (mutex.hpp).
///
/// The debug DLL (torqad.dll) has the checks, the release DLL (torqa.dll)
/// none. A report names, for every acquisition it cites, the file and line
/// of the application's code that made it, where that code was built
/// without NDEBUG, and the return addresses from there outwards, as module
/// and address, which `addr2line -e <module> <address>` resolves; threads by
/// id and by the name given with thread::set_name() or
/// SetThreadDescription(), mutexes by address and by the name given with
/// their `set_debug_name()`.
///
/// What a report does is chosen when the DLL is loaded, by the environment
/// variable TORQA_LOCK_CHECKS, read without regard to case: `abort` (the
/// default) writes the whole report to standard error and then ends the
/// program through the run time's assertion report, with the report's first
/// line and the application's file and line, and nothing is printed after
/// it; `log` writes each report to standard error, each distinct finding
/// (told by every acquisition it cites) once, and the program goes on; `off`
/// turns the checks off. A handler set with set_lock_check_handler()
/// receives each report instead, and decides.
///
/// Code built with NDEBUG captures no call site and its `set_debug_name()`
/// does nothing: it compiles as if the checks did not exist, against either
/// DLL. Code built without NDEBUG links and runs against either DLL too.
#ifndef TORQA_LOCK_CHECKS_HPP
#define TORQA_LOCK_CHECKS_HPP

#include <torqa/config.hpp>

namespace torqa {

/// What a lock-check report found.
enum class lock_check_kind {
    inversion,              ///< "lock order inversion: ..."
    relock,                 ///< "relock: ..."
    destroyed_while_held,   ///< "destroyed while held: ..."
    destroyed_while_awaited ///< "destroyed while awaited: ..."
};

/// Receives a report: its kind and its whole text, which is valid for the
/// call only. Returns true to go on as the operation would have, false to
/// end the program as `abort` does. Called on the thread that made the
/// finding, before a blocking lock blocks; it may lock mutexes but must not
/// unlock the one the report is about. Its own locks are checked too, but
/// a report they make is never handed to it again: it is written to
/// standard error as `log` writes it, and the operation goes on.
using lock_check_handler = bool (*)(lock_check_kind kind, const char* text);

/// Sends every later report to `handler`, or, with null, back to the action
/// TORQA_LOCK_CHECKS chose. Returns the handler set before (null at first).
/// Has no effect on a DLL without the checks. Never throws.
TORQA_API lock_check_handler set_lock_check_handler(lock_check_handler handler) noexcept;

/// True when the loaded DLL has the lock checks (the debug build), whatever
/// TORQA_LOCK_CHECKS says. Never throws.
TORQA_API bool lock_checks_enabled() noexcept;

namespace detail {

// Where application code takes a lock; captured by the entry points' default
// argument where they are built without NDEBUG.
struct call_site {
    const char* file;
    unsigned line;
};

// Given to the DLL just before the primitive that it concerns. Both DLLs
// export these; the release one ignores them.
TORQA_API void note_lock_site(const char* file, unsigned line) noexcept;
TORQA_API void name_lock(const void* mutex, const char* name) noexcept;

#ifndef NDEBUG
inline void note_site(const call_site& site) noexcept
{
    note_lock_site(site.file, site.line);
}
inline void debug_name(const void* mutex, const char* name) noexcept
{
    name_lock(mutex, name);
}
#else
inline void debug_name(const void*, const char*) noexcept {}
#endif

} // namespace detail
} // namespace torqa

/// @cond TORQA_INTERNAL
// The call site of a lock entry point: a last parameter defaulted to the
// caller's file and line (TORQA_SITE after other parameters, TORQA_SITE_ONLY
// as the only one), passed on to another entry point (TORQA_SITE_ARG,
// TORQA_SITE_ARG_ONLY), or taken and passed first with no default
// (TORQA_SITE_FIRST, TORQA_SITE_ARG_FIRST), and given to the DLL with
// TORQA_NOTE_SITE() just before the primitive. All are empty under NDEBUG,
// so that a release build's code is what it was.
#ifndef NDEBUG
#define TORQA_SITE_ONLY ::torqa::detail::call_site torqa_site = {__builtin_FILE(), __builtin_LINE()}
#define TORQA_SITE , TORQA_SITE_ONLY
#define TORQA_SITE_ARG_ONLY torqa_site
#define TORQA_SITE_ARG , torqa_site
#define TORQA_SITE_FIRST ::torqa::detail::call_site torqa_site,
#define TORQA_SITE_ARG_FIRST torqa_site,
#define TORQA_NOTE_SITE() ::torqa::detail::note_site(torqa_site)
#else
#define TORQA_SITE_ONLY
#define TORQA_SITE
#define TORQA_SITE_ARG_ONLY
#define TORQA_SITE_ARG
#define TORQA_SITE_FIRST
#define TORQA_SITE_ARG_FIRST
#define TORQA_NOTE_SITE() static_cast<void>(0)
#endif
/// @endcond

#endif

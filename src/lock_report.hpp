// What the debug build's lock checks say, and what a report then does: the
// text that names each mutex and thread, with the place of every acquisition
// that a report cites, and the action chosen for the process (abort, log or
// off, from TORQA_LOCK_CHECKS, or the application's handler). Nothing here
// allocates through the library's allocation operator.
#ifndef TORQA_SRC_LOCK_REPORT_HPP
#define TORQA_SRC_LOCK_REPORT_HPP

#ifndef NDEBUG

#include "lock_site.hpp"

#include <torqa/lock_checks.hpp>

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace torqa {
namespace detail {
namespace lock_check {

// The calling thread's site now, with the file and line that its code gave.
void capture(site& where, const char* file, std::uint32_t line);

// A report's text, built without allocating; cut at its size. Building it
// takes only the reports' own lock, a leaf that is never held across a call
// into the loader, so that a thread which ends meanwhile is never waited for.
class report_text {
public:
    // Only the terminator is written: most texts are never filled.
    report_text() { m_text[0] = '\0'; }

    report_text& text(const char* s);
    // 0x and every hex digit of a pointer, so that addresses line up.
    report_text& address(const void* p);
    report_text& hex(std::uintptr_t value);
    report_text& number(std::uint64_t value);
    // "thread N", and its name in quotes where it has one.
    report_text& thread(DWORD id);
    // "0x...", and its debug name in quotes where `name` is not empty.
    report_text& mutex(const void* m, const char* name);
    // " at file:line" where known, and the chain, " (module address ...)".
    report_text& at(const site& where);

    const char* c_str() const { return m_text; }
    std::size_t length() const { return m_length; }

private:
    char m_text[8192];
    std::size_t m_length = 0;
};

// Makes one report, as the process has chosen. `key` tells a finding from
// another for the log, which prints each one once; `where` is the site of
// the acquisition that the report is about, if any. Returns when the
// process goes on. Never called under the checker's lock.
void report(lock_check_kind kind, const report_text& what, std::uint64_t key, const site* where);

// One value of a report's key from another.
inline std::uint64_t mix(std::uint64_t key, std::uint64_t value)
{
    return (key ^ value) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
}

// A report's key with one acquisition it cites: its file, line and chain,
// not the addresses that a later mutex or thread may take.
std::uint64_t mix_site(std::uint64_t key, const site& where);

// At the module's attach: makes the reports' lock and reads
// TORQA_LOCK_CHECKS; false when it turns the checks off.
bool open_reports();
// At its unload; in a process that is ending, the lock is left to the OS.
void close_reports(bool process_ending);

// Thread names that the library gave (thread::set_name), kept past the
// thread's end so that a recorded order still names its thread, until a
// thread made later with the same id takes part in the checks. A live
// thread's name is never given up for another's.
void thread_named(DWORD id, const char* name);
void thread_began(DWORD id);
void thread_ended(DWORD id);

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif

#endif

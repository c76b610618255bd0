// What the debug build's lock checks say, and what a report then does: the
// text that names each mutex and thread, with the place of every acquisition
// that a report cites, and the action chosen for the process (abort, log or
// off, from TORQA_LOCK_CHECKS, or the application's handler). Nothing here
// allocates through the library's allocation operator.
#ifndef TORQA_SRC_LOCK_REPORT_HPP
#define TORQA_SRC_LOCK_REPORT_HPP

#ifndef NDEBUG

#include "lock_check.hpp"

#include <torqa/lock_checks.hpp>

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace torqa {
namespace detail {
namespace lock_check {

// The calling thread's site now, with the file and line that its code gave.
void capture(site& where, const char* file, std::uint32_t line);

// The checker's lock, which also guards the tables of the reports: a leaf,
// under which nothing else is taken and nothing is reported. It exists while
// checker_made is set, between the module's attach and its unload.
class checker_guard {
public:
    checker_guard();
    ~checker_guard();
    checker_guard(const checker_guard&) = delete;
    checker_guard& operator=(const checker_guard&) = delete;
};
extern bool checker_made;

// The debug name of `mutex`, copied into `name` (empty when it has none);
// defined with the record of mutexes.
void copy_mutex_name(const void* mutex, char (&name)[32]);

// A report's text, built without allocating; cut at its size.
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
    // "0x...", and its debug name in quotes where it has one.
    report_text& mutex(const void* m);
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

// Reads TORQA_LOCK_CHECKS; false when it turns the checks off.
bool choose_action();

// Thread names that the library gave (thread::set_name), kept past the
// thread's end so that a recorded order still names its thread; a thread
// made later with the same id and no name of its own drops the old one.
void thread_named(DWORD id, const char* name);
void thread_began(DWORD id);
void thread_ended(DWORD id);

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif

#endif

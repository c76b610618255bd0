// The lock checks' reports and the exports that reach the checks from the
// application's side. The release build keeps the exports, which do
// nothing there, so that code built either way links against either DLL.
#include <torqa/lock_checks.hpp>

#ifndef NDEBUG

#include "lock_report.hpp"

#include "assert.hpp"
#include "mutex_os.hpp"
#include "stack_walk.hpp"
#include "thread_name.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <numeric>

namespace torqa {
namespace detail {
namespace lock_check {

namespace {

enum class action { abort_process, log };
action chosen = action::abort_process;
std::atomic<lock_check_handler> handler{nullptr};
// Set while a report may end the process: the run time's assertion report
// ends it with other threads still running, whose waits on kernel objects
// the ending threads abandon; what the library would assert about those is
// not the finding, and would follow it.
std::atomic<bool> ending{false};
// Set on a thread while the handler runs there: a report that the handler's
// own locks make is logged, not handed to the handler again.
thread_local bool in_handler = false;

// Guards the tables below: a leaf, never held across a call into the loader
// (which a thread that is ending holds while it frees its record).
CRITICAL_SECTION reports_lock;
bool reports_made = false;

class reports_guard : public section_guard {
public:
    reports_guard()
        : section_guard(&reports_lock)
    {
    }
};

// The findings the log has printed, by key; past its room it prints again
// rather than stay silent.
constexpr std::size_t max_logged = 1024;
std::uint64_t logged[max_logged];
std::size_t logged_count = 0;

bool first_time(std::uint64_t key)
{
    const reports_guard guard;
    for (std::size_t i = 0; i < logged_count; ++i) {
        if (logged[i] == key) {
            return false;
        }
    }
    if (logged_count < max_logged) {
        logged[logged_count++] = key;
    }
    return true;
}

// The names of live threads, and of ended ones until their room is needed:
// a name is given up only once its thread has ended.
constexpr std::size_t max_thread_names = 256;
struct thread_name {
    DWORD id;
    bool ended;
    char name[48];
};
thread_name thread_names[max_thread_names];
std::size_t next_thread_name = 0;

thread_name* name_entry(DWORD id)
{
    thread_name* const end = thread_names + max_thread_names;
    thread_name* const found = std::find_if(
        thread_names, end, [id](const thread_name& entry) { return entry.id == id && entry.name[0] != '\0'; });
    return found == end ? nullptr : found;
}

// Room for a new name: the next one that no live thread has, null when
// every entry names a live thread.
thread_name* free_name_entry()
{
    for (std::size_t tried = 0; tried < max_thread_names; ++tried) {
        thread_name& entry = thread_names[next_thread_name];
        next_thread_name = (next_thread_name + 1) % max_thread_names;
        if (entry.name[0] == '\0' || entry.ended) {
            return &entry;
        }
    }
    return nullptr;
}

template <std::size_t N> void copy_text(char (&to)[N], const char* from)
{
    std::size_t i = 0;
    for (; from != nullptr && from[i] != '\0' && i + 1 < N; ++i) {
        to[i] = from[i];
    }
    to[i] = '\0';
}

// A module that return addresses fall in: its file name, and the base it
// was linked for, which addresses in its own file are relative to.
struct module_view {
    std::uintptr_t loaded_at;
    std::uintptr_t linked_at;
    char name[64];
};
constexpr std::size_t max_modules = 16;
module_view modules[max_modules];
std::size_t module_count = 0;

// The base the module was linked for, as its loaded header says: the
// address in its file, unless the loader moved it.
std::uintptr_t linked_base(HMODULE module)
{
    const auto* const base = reinterpret_cast<const unsigned char*>(module);
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return std::uintptr_t(nt->OptionalHeader.ImageBase);
}

// The entry of the module loaded at `base`, null when it has none; under
// the reports' lock.
module_view* known_module(std::uintptr_t base)
{
    module_view* const end = modules + module_count;
    module_view* const found =
        std::find_if(modules, end, [base](const module_view& known) { return known.loaded_at == base; });
    return found == end ? nullptr : found;
}

// The module that `address` is in, looked up in the table; a module not
// there yet is named through the loader with no lock of the checks held.
bool module_of(const void* address, module_view& view)
{
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(address, &region, sizeof region) == 0 || region.Type != MEM_IMAGE) {
        return false;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    {
        const reports_guard guard;
        if (const module_view* const known = known_module(base)) {
            view = *known;
            return true;
        }
    }
    auto* const module = static_cast<HMODULE>(region.AllocationBase);
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return false;
    }
    const wchar_t* file = path;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/') {
            file = p + 1;
        }
    }
    view.loaded_at = base;
    view.linked_at = linked_base(module);
    const int written = WideCharToMultiByte(CP_UTF8, 0, file, -1, view.name, int(sizeof view.name), nullptr, nullptr);
    view.name[written > 0 ? written - 1 : 0] = '\0';
    // Another thread may have named it meanwhile.
    const reports_guard guard;
    if (known_module(base) == nullptr) {
        modules[module_count < max_modules ? module_count++ : max_modules - 1] = view;
    }
    return true;
}

std::uintptr_t own_begin = 0;
std::uintptr_t own_end = 0;

// Writes all of `text` to standard error.
void write_error(const char* text, std::size_t length)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE); // a const HANDLE would read as a pointer to const
    DWORD written = 0;
    while (length != 0 && WriteFile(error, text, DWORD(length), &written, nullptr) && written != 0) {
        text += written;
        length -= written;
    }
}

} // namespace

void capture(site& where, const char* file, std::uint32_t line)
{
    where.file = file;
    where.line = line;
    void* frames[chain_length + 8];
    const std::uint32_t count = walk_stack(frames, chain_length + 8);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count && kept < chain_length; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        // The library's own frames up to the caller's are left out; any
        // after it (a thread's start) are the caller's context.
        if (kept != 0 || address < own_begin || address >= own_end) {
            where.chain[kept++] = frames[i];
        }
    }
    for (; kept < chain_length; ++kept) {
        where.chain[kept] = nullptr;
    }
}

report_text& report_text::text(const char* s)
{
    while (*s != '\0' && m_length + 1 < sizeof m_text) {
        m_text[m_length++] = *s++;
    }
    m_text[m_length] = '\0';
    return *this;
}

report_text& report_text::address(const void* p)
{
    return hex(reinterpret_cast<std::uintptr_t>(p));
}

report_text& report_text::hex(std::uintptr_t value)
{
    char digits[2 + 2 * sizeof(void*) + 1] = "0x";
    for (std::size_t i = 2 * sizeof(void*); i > 0; --i) {
        digits[1 + i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    digits[sizeof digits - 1] = '\0';
    return text(digits);
}

report_text& report_text::number(std::uint64_t value)
{
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return text(p);
}

report_text& report_text::thread(DWORD id)
{
    char name[48] = "";
    if (reports_made) {
        const reports_guard guard;
        if (const thread_name* entry = name_entry(id)) {
            copy_text(name, entry->name);
        }
    }
    // The calling thread's name may also come from SetThreadDescription.
    if (name[0] == '\0' && id == GetCurrentThreadId()) {
        current_thread_name(name, sizeof name);
    }
    text("thread ").number(id);
    return name[0] == '\0' ? *this : text(" \"").text(name).text("\"");
}

report_text& report_text::mutex(const void* m, const char* name)
{
    address(m);
    return name[0] == '\0' ? *this : text(" \"").text(name).text("\"");
}

report_text& report_text::at(const site& where)
{
    if (where.file != nullptr) {
        text(" at ").text(where.file).text(":").number(where.line);
    }
    if (where.chain[0] == nullptr) {
        return *this;
    }
    text(" (");
    bool first = true;
    std::uintptr_t last_base = 0;
    for (void* frame : where.chain) {
        if (frame == nullptr) {
            break;
        }
        module_view in = {};
        const bool known = module_of(frame, in);
        const std::uintptr_t base = known ? in.loaded_at : 0;
        if (first || base != last_base) {
            text(first ? "" : "; ").text(known ? in.name : "?").text(" ");
        } else {
            text(" ");
        }
        // Return addresses point past their call: one back is in it.
        const auto pc = reinterpret_cast<std::uintptr_t>(frame);
        hex((known ? pc - in.loaded_at + in.linked_at : pc) - 1);
        first = false;
        last_base = base;
    }
    return text(")");
}

std::uint64_t mix_site(std::uint64_t key, const site& where)
{
    return std::accumulate(
        std::begin(where.chain), std::end(where.chain),
        mix(mix(key, reinterpret_cast<std::uintptr_t>(where.file)), where.line),
        [](std::uint64_t so_far, void* frame) { return mix(so_far, reinterpret_cast<std::uintptr_t>(frame)); });
}

namespace {

// A report on a line of its own, in one write, so that two threads'
// reports never interleave.
void write_report(const report_text& what)
{
    report_text line;
    line.text("torqa lock check: ").text(what.c_str()).text("\n");
    write_error(line.c_str(), line.length());
}

// Each distinct finding once.
void log_once(lock_check_kind kind, const report_text& what, std::uint64_t key)
{
    if (first_time(mix(key, std::uint64_t(kind)))) {
        write_report(what);
    }
}

} // namespace

void report(lock_check_kind kind, const report_text& what, std::uint64_t key, const site* where)
{
    if (const lock_check_handler decides = handler.load(std::memory_order_acquire)) {
        if (in_handler) {
            log_once(kind, what, key);
            return;
        }
        in_handler = true;
        const bool go_on = decides(kind, what.c_str());
        in_handler = false;
        if (go_on) {
            return;
        }
    } else if (chosen == action::log) {
        log_once(kind, what, key);
        return;
    }
    // The run time's assertion report cuts its text at about 1 KB: the whole
    // report goes first, then the assertion ends the process with its first
    // line, at the application's line where it has one.
    const bool placed = where != nullptr && where->file != nullptr;
    ending.store(true, std::memory_order_seq_cst);
    write_report(what);
    char first_line[sizeof what];
    std::size_t i = 0;
    for (const char* p = what.c_str(); *p != '\0' && *p != '\n' && i + 1 < sizeof first_line; ++p) {
        first_line[i++] = *p;
    }
    first_line[i] = '\0';
    _assert(first_line, placed ? where->file : __FILE__, placed ? where->line : __LINE__);
    ending.store(false, std::memory_order_seq_cst);
}

bool open_reports()
{
    InitializeCriticalSection(&reports_lock);
    reports_made = true;
    HMODULE own = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&chosen), &own)) {
        const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(own);
        const auto* const nt =
            reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const unsigned char*>(own) + dos->e_lfanew);
        own_begin = reinterpret_cast<std::uintptr_t>(own);
        own_end = own_begin + nt->OptionalHeader.SizeOfImage;
    }
    // The values are read without regard to case, as the README says.
    char value[16];
    const DWORD length = GetEnvironmentVariableA("TORQA_LOCK_CHECKS", value, sizeof value);
    const bool set = length > 0 && length < sizeof value;
    if (set && lstrcmpiA(value, "off") == 0) {
        return false;
    }
    chosen = set && lstrcmpiA(value, "log") == 0 ? action::log : action::abort_process;
    return true;
}

void close_reports(bool process_ending)
{
    if (process_ending || !reports_made) {
        return;
    }
    reports_made = false;
    DeleteCriticalSection(&reports_lock);
}

void thread_named(DWORD id, const char* name)
{
    if (!reports_made) {
        return;
    }
    const reports_guard guard;
    thread_name* entry = name_entry(id);
    if (entry == nullptr) {
        entry = free_name_entry();
    }
    if (entry != nullptr) {
        entry->id = id;
        entry->ended = false;
        copy_text(entry->name, name);
    }
}

void thread_began(DWORD id)
{
    if (!reports_made) {
        return;
    }
    const reports_guard guard;
    thread_name* const entry = name_entry(id);
    if (entry != nullptr && entry->ended) {
        entry->name[0] = '\0';
    }
}

void thread_ended(DWORD id)
{
    if (!reports_made) {
        return;
    }
    const reports_guard guard;
    if (thread_name* const entry = name_entry(id)) {
        entry->ended = true;
    }
}

void check_failed(const char* text, const char* file, unsigned line)
{
    if (!ending.load(std::memory_order_seq_cst)) {
        _assert(text, file, line);
    }
}

} // namespace lock_check
} // namespace detail

lock_check_handler set_lock_check_handler(lock_check_handler handler) noexcept
{
    return detail::lock_check::handler.exchange(handler, std::memory_order_acq_rel);
}

bool lock_checks_enabled() noexcept
{
    return true;
}

} // namespace torqa

#else

namespace torqa {

lock_check_handler set_lock_check_handler(lock_check_handler) noexcept
{
    return nullptr;
}

bool lock_checks_enabled() noexcept
{
    return false;
}

namespace detail {

void note_lock_site(const char*, unsigned) noexcept {}
void name_lock(const void*, const char*) noexcept {}

} // namespace detail
} // namespace torqa

#endif

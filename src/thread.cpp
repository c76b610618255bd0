#include "assert.hpp"
#include "checked_calls.hpp"
#include "exception_line.hpp"
#include "lock_check.hpp"
#include "mutex_os.hpp"
#include "optional_function.hpp"
#include "stop_event.hpp"
#include "thread_name.hpp"
#include "timed_wait.hpp"

#include <torqa/condition.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/lock.hpp>
#include <torqa/thread.hpp>

#include <windows.h>

#include <process.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace torqa {
namespace detail {

// One reference is the object's, one the thread's; the last one frees it.
struct thread_record {
    std::atomic<long> m_references{2};
    std::exception_ptr m_escaped;
};

namespace {

void release(thread_record* record)
{
    if (record != nullptr && record->m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete record;
    }
}

// The default handler: a debug build of the library says that a thread ended
// by an exception, in one line, since the process goes on as if it had not.
void report_escaped(std::exception_ptr escaped, thread::id ending, const char* name)
{
#ifdef NDEBUG
    static_cast<void>(escaped);
    static_cast<void>(ending);
    static_cast<void>(name);
#else
    char prefix[256];
    static_cast<void>(std::snprintf(prefix, sizeof prefix, "torqa: thread %lu%s%s%s ended by an exception",
                                    static_cast<unsigned long>(ending.native_id()), name == nullptr ? "" : " \"",
                                    name == nullptr ? "" : name, name == nullptr ? "" : "\""));
    write_exception_line(prefix, std::move(escaped));
#endif
}

std::atomic<thread_exception_handler> exception_handler{&report_escaped};

// A description read while another thread sets it can come out torn: the
// system reads its length and its text apart. The library sets and reads
// descriptions only under this lock, so a read gets the old name or the new
// one, whole.
class description_lock : private noncopyable {
public:
    description_lock() noexcept { InitializeCriticalSection(&m_section); }
    ~description_lock() { DeleteCriticalSection(&m_section); }
    CRITICAL_SECTION* section() noexcept { return &m_section; }

private:
    CRITICAL_SECTION m_section;
};

description_lock descriptions;

// Keeps what escaped the callable, which ends its thread, and tells the
// handler on this thread.
void escaped(thread_record& record)
{
    record.m_escaped = std::current_exception();
    const thread_exception_handler handler = exception_handler.load();
    if (handler == nullptr) {
        return;
    }
    char name[256];
    const bool named = current_thread_name(name, sizeof name) != 0;
    try {
        handler(record.m_escaped, this_thread::get_id(), named ? name : nullptr);
    } catch (...) {
        // Nobody is left to hear of it.
    }
}

// The start handshake, on the creator's stack: the new thread announces
// that it holds its own copy of the callable, or that it could not make one,
// and the creator waits for either.
class thread_start_block : private noncopyable {
public:
    thread_start_block(const function0<void>& source, thread_record* record, const char* name)
        : m_source_callable(&source)
        , m_record(record)
        , m_name(name)
        , m_copied(false)
        , m_copy_failed(false)
    {
    }

    const function0<void>& source() const { return *m_source_callable; }
    thread_record* record() const { return m_record; }
    // Null for none; the creator's string, valid until the announcement.
    const char* name() const { return m_name; }

    // Creator side: true once the new thread holds its copy, false when it
    // could not make one.
    bool wait_for_copy()
    {
        lock_holder<mutex> holder(m_handshake_mutex);
        while (!m_copied && !m_copy_failed) {
            m_handshake_cond.wait(holder);
        }
        return m_copied;
    }

    // New-thread side. The notification is made before the holder releases
    // the mutex; once the creator has the mutex back, nothing here touches
    // the block again.
    void announce_copy() { announce(m_copied); }
    void announce_copy_failure() { announce(m_copy_failed); }

private:
    void announce(bool& flag)
    {
        lock_holder<mutex> holder(m_handshake_mutex);
        flag = true;
        m_handshake_cond.notify_one();
    }

    mutex m_handshake_mutex;
    condition m_handshake_cond;
    const function0<void>* m_source_callable;
    thread_record* m_record;
    const char* m_name;
    bool m_copied;
    bool m_copy_failed;
};

unsigned __stdcall thread_entry(void* block_address)
{
    thread_start_block& block = *static_cast<thread_start_block*>(block_address);
    thread_record* const record = block.record();
    try {
        const function0<void> callable(block.source());
        // Named as set_name() names, before the callable can report.
        if (block.name() != nullptr) {
            static_cast<void>(this_thread::set_name(block.name()));
        }
        block.announce_copy();
        // The creator may have destroyed the block by now.
        try {
            callable();
        } catch (...) {
            escaped(*record);
        }
    } catch (...) {
        // Only the copy throws out to here, before the announcement, so the
        // creator is still waiting on the block.
        block.announce_copy_failure();
    }
    release(record);
    return 0;
}

// `utf8` as UTF-16; empty when it is not valid UTF-8. May throw bad_alloc.
std::wstring widened(const char* utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(std::size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), length) != length) {
        return {};
    }
    return wide;
}

// A record for a new thread; every failure to make one is the library's
// own error.
thread_record* new_thread_record()
{
    try {
        return new thread_record();
    } catch (const std::bad_alloc&) {
        throw thread_resource_error();
    }
}

} // namespace

std::size_t current_thread_name(char* buffer, std::size_t size) noexcept
{
    using get_thread_description = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    using local_free = HLOCAL(WINAPI*)(HLOCAL block);
    if (size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    const auto describe = optional_system_function<get_thread_description>("GetThreadDescription");
    // The system allocates the description; it is freed through the same
    // module, never through an import of the library's own.
    const auto free_description = optional_system_function<local_free>("LocalFree");
    if (describe == nullptr || free_description == nullptr) {
        return 0;
    }
    PWSTR wide = nullptr;
    HRESULT described = E_FAIL;
    {
        const section_guard guard(descriptions.section());
        described = describe(GetCurrentThread(), &wide);
    }
    if (FAILED(described) || wide == nullptr) {
        return 0;
    }
    // The longest leading part that fits, cut between characters.
    int length = int(wcslen(wide));
    int written = 0;
    while (length > 0) {
        written = WideCharToMultiByte(CP_UTF8, 0, wide, length, buffer, int(size - 1), nullptr, nullptr);
        if (written > 0) {
            break;
        }
        length -= length >= 2 && IS_LOW_SURROGATE(wide[length - 1]) ? 2 : 1;
    }
    free_description(wide);
    buffer[written] = '\0';
    return std::size_t(written);
}

struct thread_access {
    // Once the thread has ended: the object is joined and keeps the exception.
    static void take_escaped(thread& t)
    {
        close_handle(t.m_os_handle);
        t.m_os_handle = nullptr;
        t.m_handle_open = false;
        t.m_escaped = std::move(t.m_record->m_escaped);
        release(std::exchange(t.m_record, nullptr));
    }

    static void keep_escaped(thread_group& group, const thread& member)
    {
        if (group.m_first_escaped == nullptr) {
            group.m_first_escaped = member.exception();
        }
    }
};

} // namespace detail

thread_exception_handler set_thread_exception_handler(thread_exception_handler handler) noexcept
{
    return detail::exception_handler.exchange(handler);
}

thread::thread()
    : m_os_handle(GetCurrentThread())
    , m_os_thread_id(GetCurrentThreadId())
    , m_handle_open(false)
    , m_record(nullptr)
{
}

thread::thread(const function0<void>& threadfunc)
    : thread(thread_name(nullptr), threadfunc)
{
}

thread::thread(const thread_name& name, const function0<void>& threadfunc)
    : m_os_handle(nullptr)
    , m_os_thread_id(0)
    , m_handle_open(true)
    , m_record(nullptr)
{
    std::unique_ptr<detail::thread_record> record(detail::new_thread_record());
    detail::thread_start_block block(threadfunc, record.get(), name.c_str());
    const std::uintptr_t started = _beginthreadex(nullptr, 0, &detail::thread_entry, &block, 0, &m_os_thread_id);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): _beginthreadex returns the new thread's handle as an integer.
    m_os_handle = reinterpret_cast<HANDLE>(started);
    if (m_os_handle == nullptr) {
        throw thread_resource_error();
    }
    // The new thread has its own reference now.
    m_record = record.release();
    if (!block.wait_for_copy()) {
        // The new thread still leaves the handshake; the block must outlive
        // it, and the thread object never comes into being.
        detail::wait_for(m_os_handle);
        detail::close_handle(m_os_handle);
        detail::release(m_record);
        throw thread_resource_error();
    }
}

thread::~thread()
{
    if (m_handle_open) {
        detail::close_handle(m_os_handle);
    }
    detail::release(m_record);
}

thread::thread(thread&& other) noexcept
    : detail::noncopyable()
    , m_os_handle(std::exchange(other.m_os_handle, nullptr))
    , m_os_thread_id(std::exchange(other.m_os_thread_id, 0))
    , m_handle_open(std::exchange(other.m_handle_open, false))
    , m_record(std::exchange(other.m_record, nullptr))
    , m_escaped(std::exchange(other.m_escaped, nullptr))
{
}

thread& thread::operator=(thread&& other) noexcept
{
    if (this != &other) {
        if (m_handle_open) {
            detail::close_handle(m_os_handle);
        }
        detail::release(m_record);
        m_os_handle = std::exchange(other.m_os_handle, nullptr);
        m_os_thread_id = std::exchange(other.m_os_thread_id, 0);
        m_handle_open = std::exchange(other.m_handle_open, false);
        m_record = std::exchange(other.m_record, nullptr);
        m_escaped = std::exchange(other.m_escaped, nullptr);
    }
    return *this;
}

void thread::swap(thread& other) noexcept
{
    std::swap(m_os_handle, other.m_os_handle);
    std::swap(m_os_thread_id, other.m_os_thread_id);
    std::swap(m_handle_open, other.m_handle_open);
    std::swap(m_record, other.m_record);
    std::swap(m_escaped, other.m_escaped);
}

bool thread::operator==(const thread& other) const
{
    // get_id() forgets a joined thread's identifier, which may be reused.
    return get_id() == other.get_id();
}

bool thread::operator!=(const thread& other) const
{
    return !(*this == other);
}

void thread::join()
{
    if (!m_handle_open || m_os_thread_id == GetCurrentThreadId()) {
        return;
    }
    detail::wait_for(m_os_handle);
    detail::thread_access::take_escaped(*this);
}

bool thread::try_join_until(const xtime& deadline)
{
    return join_unless_stopped(&deadline, stop_token());
}

bool thread::join_unless_stopped(const xtime* deadline, const stop_token& token)
{
    if (!m_handle_open) {
        return true;
    }
    if (m_os_thread_id == GetCurrentThreadId()) {
        return false;
    }
    if (detail::wait_unless_stopped(m_os_handle, deadline, detail::stop_event(token)) != WAIT_OBJECT_0) {
        return false;
    }
    detail::thread_access::take_escaped(*this);
    return true;
}

std::exception_ptr thread::exception() const noexcept
{
    return m_escaped;
}

void thread::detach() noexcept
{
    if (!m_handle_open) {
        return;
    }
    detail::close_handle(m_os_handle);
    detail::release(std::exchange(m_record, nullptr));
    m_os_handle = nullptr;
    m_os_thread_id = 0;
    m_handle_open = false;
}

bool thread::joinable() const noexcept
{
    return m_handle_open;
}

thread::id thread::get_id() const noexcept
{
    // A joined thread's identifier may already be another thread's.
    return m_os_handle == nullptr ? id() : id(m_os_thread_id);
}

thread::native_handle_type thread::native_handle() const noexcept
{
    return m_os_handle;
}

unsigned thread::hardware_concurrency() noexcept
{
    using active_processor_count = DWORD(WINAPI*)(WORD group);
    const auto count_all = detail::optional_system_function<active_processor_count>("GetActiveProcessorCount");
    if (count_all != nullptr) {
        const DWORD count = count_all(ALL_PROCESSOR_GROUPS);
        if (count != 0) {
            return unsigned(count);
        }
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return unsigned(info.dwNumberOfProcessors);
}

bool thread::set_name(const char* name) const noexcept
{
    using set_thread_description = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);
    if (name == nullptr || m_os_handle == nullptr) {
        return false;
    }
    const auto describe = detail::optional_system_function<set_thread_description>("SetThreadDescription");
    if (describe == nullptr) {
        return false;
    }
    try {
        const std::wstring wide = detail::widened(name);
        if (wide.empty()) {
            return false;
        }
        HRESULT described = E_FAIL;
        {
            const detail::section_guard guard(detail::descriptions.section());
            described = describe(m_os_handle, wide.c_str());
        }
        if (FAILED(described)) {
            return false;
        }
        detail::lock_check::name_thread(m_os_thread_id, name);
        return true;
    } catch (...) {
        return false;
    }
}

void thread::sleep(const xtime& xt)
{
    // The passes are bounded, for a clock set back meanwhile; a pass never
    // sleeps 0 while the deadline is ahead, so they do not run out short of it.
    const unsigned max_passes = 5;
    const std::uint32_t least_ahead = 1;
    detail::wait_until(
        xt,
        [](std::uint32_t interval) -> DWORD {
            Sleep(interval);
            return WAIT_TIMEOUT;
        },
        max_passes, least_ahead);
}

void thread::yield()
{
    Sleep(0);
}

thread_group::thread_group() = default;

thread_group::~thread_group()
{
    for (thread* member : m_threads) {
        delete member;
    }
}

thread* thread_group::create_thread(const function0<void>& threadfunc)
{
    return create_thread(thread_name(nullptr), threadfunc);
}

thread* thread_group::create_thread(const thread_name& name, const function0<void>& threadfunc)
{
    std::unique_ptr<thread> created(new thread(name, threadfunc));
    add_thread(created.get());
    return created.release();
}

void thread_group::add_thread(thread* thrd)
{
    if (thrd == nullptr) {
        return;
    }
    lock_holder<mutex> holder(m_list_mutex);
    const auto it = std::find(m_threads.begin(), m_threads.end(), thrd);
    TORQA_ASSERT(it == m_threads.end());
    if (it == m_threads.end()) {
        m_threads.push_back(thrd);
    }
}

void thread_group::remove_thread(thread* thrd)
{
    lock_holder<mutex> holder(m_list_mutex);
    const auto it = std::find(m_threads.begin(), m_threads.end(), thrd);
    TORQA_ASSERT(it != m_threads.end());
    if (it != m_threads.end()) {
        m_threads.erase(it);
    }
}

std::size_t thread_group::size() const noexcept
{
    // Without a holder, whose lock() may throw: taking a free hold cannot.
    lock_access::lock(m_list_mutex);
    const std::size_t members = m_threads.size();
    lock_access::unlock(m_list_mutex);
    return members;
}

void thread_group::join_all()
{
    lock_holder<mutex> holder(m_list_mutex);
    for (thread* member : m_threads) {
        member->join();
        detail::thread_access::keep_escaped(*this, *member);
    }
}

bool thread_group::try_join_all_until(const xtime& deadline)
{
    const thread::id caller = this_thread::get_id();
    for (;;) {
        // A handle of its own, since the member may be removed and
        // destroyed while this waits without the group's mutex.
        HANDLE waited = nullptr;
        thread* member = nullptr;
        {
            lock_holder<mutex> holder(m_list_mutex);
            for (thread* listed : m_threads) {
                detail::thread_access::keep_escaped(*this, *listed);
                if (listed->joinable() && listed->get_id() != caller) {
                    member = listed;
                    break;
                }
            }
            if (member == nullptr) {
                return true;
            }
            HANDLE process = GetCurrentProcess(); // a const HANDLE would read as a pointer to const
            if (!DuplicateHandle(process, member->native_handle(), process, &waited, SYNCHRONIZE, FALSE, 0)) {
                throw thread_resource_error();
            }
        }
        const thread::id waited_id = member->get_id();
        const DWORD res = detail::wait_until(
            deadline, [waited](std::uint32_t interval) { return detail::wait_at_most(waited, interval); });
        if (res == WAIT_OBJECT_0) {
            // The member at that address may be another thread object now.
            // While the handle is open its thread's id is no other thread's,
            // so the same id is the same, ended thread.
            lock_holder<mutex> holder(m_list_mutex);
            if (std::find(m_threads.begin(), m_threads.end(), member) != m_threads.end() &&
                member->get_id() == waited_id) {
                member->join();
            }
        }
        detail::close_handle(waited);
        if (res != WAIT_OBJECT_0) {
            return false;
        }
    }
}

std::exception_ptr thread_group::exception() const noexcept
{
    // Without a holder, as size() does.
    lock_access::lock(m_list_mutex);
    std::exception_ptr first = m_first_escaped;
    lock_access::unlock(m_list_mutex);
    return first;
}

} // namespace torqa

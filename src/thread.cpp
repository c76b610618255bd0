#include "assert.hpp"
#include "checked_calls.hpp"
#include "lock_check.hpp"
#include "optional_function.hpp"
#include "timed_wait.hpp"

#include <torqa/condition.hpp>
#include <torqa/exceptions.hpp>
#include <torqa/lock.hpp>
#include <torqa/thread.hpp>

#include <windows.h>

#include <process.h>

#include <algorithm>
#include <string>
#include <utility>

namespace torqa {
namespace detail {
namespace {

// The start handshake, on the creator's stack: the new thread announces
// that it holds its own copy of the callable, or that it could not make one,
// and the creator waits for either.
class thread_start_block : private noncopyable {
public:
    explicit thread_start_block(const function0<void>& source)
        : m_source_callable(&source)
        , m_copied(false)
        , m_copy_failed(false)
    {
    }

    const function0<void>& source() const { return *m_source_callable; }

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
    bool m_copied;
    bool m_copy_failed;
};

unsigned __stdcall thread_entry(void* block_address)
{
    thread_start_block& block = *static_cast<thread_start_block*>(block_address);
    try {
        const function0<void> callable(block.source());
        block.announce_copy();
        // The creator may have destroyed the block by now.
        try {
            callable();
        } catch (...) {
            // A callable's exception ends its thread quietly.
        }
    } catch (...) {
        // Only the copy throws out to here, before the announcement, so the
        // creator is still waiting on the block.
        block.announce_copy_failure();
    }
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

} // namespace
} // namespace detail

thread::thread()
    : m_os_handle(GetCurrentThread())
    , m_os_thread_id(GetCurrentThreadId())
    , m_handle_open(false)
{
}

thread::thread(const function0<void>& threadfunc)
    : m_os_handle(nullptr)
    , m_os_thread_id(0)
    , m_handle_open(true)
{
    detail::thread_start_block block(threadfunc);
    const std::uintptr_t started = _beginthreadex(nullptr, 0, &detail::thread_entry, &block, 0, &m_os_thread_id);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): _beginthreadex returns the new thread's handle as an integer.
    m_os_handle = reinterpret_cast<HANDLE>(started);
    if (m_os_handle == nullptr) {
        throw thread_resource_error();
    }
    if (!block.wait_for_copy()) {
        // The new thread still leaves the handshake; the block must outlive
        // it, and the thread object never comes into being.
        detail::wait_for(m_os_handle);
        detail::close_handle(m_os_handle);
        throw thread_resource_error();
    }
}

thread::~thread()
{
    if (m_handle_open) {
        detail::close_handle(m_os_handle);
    }
}

thread::thread(thread&& other) noexcept
    : detail::noncopyable()
    , m_os_handle(std::exchange(other.m_os_handle, nullptr))
    , m_os_thread_id(std::exchange(other.m_os_thread_id, 0))
    , m_handle_open(std::exchange(other.m_handle_open, false))
{
}

thread& thread::operator=(thread&& other) noexcept
{
    if (this != &other) {
        if (m_handle_open) {
            detail::close_handle(m_os_handle);
        }
        m_os_handle = std::exchange(other.m_os_handle, nullptr);
        m_os_thread_id = std::exchange(other.m_os_thread_id, 0);
        m_handle_open = std::exchange(other.m_handle_open, false);
    }
    return *this;
}

void thread::swap(thread& other) noexcept
{
    std::swap(m_os_handle, other.m_os_handle);
    std::swap(m_os_thread_id, other.m_os_thread_id);
    std::swap(m_handle_open, other.m_handle_open);
}

bool thread::operator==(const thread& other) const
{
    return m_os_thread_id == other.m_os_thread_id;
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
    detail::close_handle(m_os_handle);
    m_os_handle = nullptr;
    m_handle_open = false;
}

void thread::detach() noexcept
{
    if (!m_handle_open) {
        return;
    }
    detail::close_handle(m_os_handle);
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
        if (wide.empty() || FAILED(describe(m_os_handle, wide.c_str()))) {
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
    std::unique_ptr<thread> created(new thread(threadfunc));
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
    }
}

} // namespace torqa

// What the mutex tests share: the six kinds with their traits, plain Win32
// threads and events with bounded waits, and probes that tell whether a
// mutex is held from another thread.
#ifndef TORQA_TESTS_MUTEX_SUPPORT_HPP
#define TORQA_TESTS_MUTEX_SUPPORT_HPP

#include <torqa/lock_checks.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace mutex_test {

// A mutex as the lock checks' reports name it: 0x and every hex digit of
// its address.
inline std::string named(const void* mutex)
{
    std::string text = "0x";
    const auto value = reinterpret_cast<std::uintptr_t>(mutex);
    for (int shift = int(8 * sizeof(void*)) - 4; shift >= 0; shift -= 4) {
        text += "0123456789abcdef"[(value >> shift) & 0xF];
    }
    return text;
}

// Receives every lock-check report, on any thread, whole, through the
// handler, and goes on; the handler set before is set again at the end.
class report_recorder {
public:
    report_recorder()
        : m_before(torqa::set_lock_check_handler(&on_report))
    {
        active() = this;
    }
    ~report_recorder()
    {
        torqa::set_lock_check_handler(m_before);
        active() = nullptr;
    }
    report_recorder(const report_recorder&) = delete;
    report_recorder& operator=(const report_recorder&) = delete;

    std::vector<std::string> texts() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_texts;
    }

private:
    static report_recorder*& active()
    {
        static report_recorder* recorder = nullptr;
        return recorder;
    }
    static bool on_report(torqa::lock_check_kind, const char* text)
    {
        report_recorder& self = *active();
        const std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_texts.emplace_back(text);
        return true;
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
    torqa::lock_check_handler m_before;
};

// The kinds that typed tests run over.
using all_kinds = ::testing::Types<torqa::mutex, torqa::try_mutex, torqa::timed_mutex, torqa::recursive_mutex,
                                   torqa::recursive_try_mutex, torqa::recursive_timed_mutex>;
using plain_kinds = ::testing::Types<torqa::mutex, torqa::try_mutex, torqa::timed_mutex>;
using recursive_kinds =
    ::testing::Types<torqa::recursive_mutex, torqa::recursive_try_mutex, torqa::recursive_timed_mutex>;

// The longest any test waits for something that must happen.
constexpr DWORD bound_ms = 10000;
// How long a probe gives another thread to get a mutex that must stay held.
constexpr DWORD held_ms = 100;

template <class M> struct traits;

template <bool Try, bool Timed, bool Recursive, bool Kernel> struct kind {
    static constexpr bool has_try = Try;
    static constexpr bool has_timed = Timed;
    static constexpr bool recursive = Recursive;
    static constexpr bool kernel = Kernel;
};

template <> struct traits<torqa::mutex> : kind<false, false, false, false> {
    static constexpr const char* source = "src/mutex.cpp";
};
template <> struct traits<torqa::try_mutex> : kind<true, false, false, true> {
    static constexpr const char* source = "src/mutex.cpp";
};
template <> struct traits<torqa::timed_mutex> : kind<true, true, false, true> {
    static constexpr const char* source = "src/mutex.cpp";
};
template <> struct traits<torqa::recursive_mutex> : kind<false, false, true, false> {
    static constexpr const char* source = "src/recursive_mutex.cpp";
};
template <> struct traits<torqa::recursive_try_mutex> : kind<true, false, true, true> {
    static constexpr const char* source = "src/recursive_mutex.cpp";
};
template <> struct traits<torqa::recursive_timed_mutex> : kind<true, true, true, true> {
    static constexpr const char* source = "src/recursive_mutex.cpp";
};

// Names the kinds in the typed tests' names.
struct kind_names {
    template <class M> static std::string GetName(int)
    {
        if (std::is_same_v<M, torqa::mutex>) {
            return "mutex";
        }
        if (std::is_same_v<M, torqa::try_mutex>) {
            return "try_mutex";
        }
        if (std::is_same_v<M, torqa::timed_mutex>) {
            return "timed_mutex";
        }
        if (std::is_same_v<M, torqa::recursive_mutex>) {
            return "recursive_mutex";
        }
        if (std::is_same_v<M, torqa::recursive_try_mutex>) {
            return "recursive_try_mutex";
        }
        return "recursive_timed_mutex";
    }
};

class event {
public:
    event()
        : m_handle(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        if (m_handle == nullptr) {
            throw std::runtime_error("CreateEventA failed");
        }
    }
    ~event() { CloseHandle(m_handle); }
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set() { SetEvent(m_handle); }
    // Whether the event is set within `ms`.
    bool wait(DWORD ms = bound_ms) { return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_handle;
};

// A plain Win32 thread running `body`; joined, within the bound, at the
// latest by the destructor.
class test_thread {
public:
    explicit test_thread(std::function<void()> body)
        : m_body(std::move(body))
        , m_handle(CreateThread(nullptr, 0, &entry, this, 0, nullptr))
    {
        if (m_handle == nullptr) {
            throw std::runtime_error("CreateThread failed");
        }
    }
    ~test_thread() { join(); }
    test_thread(const test_thread&) = delete;
    test_thread& operator=(const test_thread&) = delete;

    // Whether the thread ended within the bound. One that did not is a
    // failure and is stopped, so that the test ends.
    bool join()
    {
        if (m_handle == nullptr) {
            return true;
        }
        const bool ended = WaitForSingleObject(m_handle, bound_ms) == WAIT_OBJECT_0;
        if (!ended) {
            ADD_FAILURE() << "a test thread did not end";
            TerminateThread(m_handle, 1);
            WaitForSingleObject(m_handle, bound_ms);
        }
        CloseHandle(m_handle);
        m_handle = nullptr;
        return ended;
    }

private:
    static DWORD WINAPI entry(void* self)
    {
        static_cast<test_thread*>(self)->m_body();
        return 0;
    }

    std::function<void()> m_body;
    HANDLE m_handle;
};

// Runs `body` on another thread and waits for it to end.
inline void on_other_thread(std::function<void()> body)
{
    test_thread thread(std::move(body));
    EXPECT_TRUE(thread.join());
}

// Whether another thread gets `m` by a try-lock at this moment; it releases
// it again at once.
template <class M> bool another_thread_gets(M& m)
{
    bool got = false;
    on_other_thread([&] {
        got = torqa::lock_access::trylock(m);
        if (got) {
            torqa::lock_access::unlock(m);
        }
    });
    return got;
}

// Another thread that blocks in a holder until it gets `m`, then releases
// it. Release `m` before the contender goes out of scope.
template <class M> class contender {
public:
    explicit contender(M& m)
        : m_thread([this, &m] {
            m_started.set();
            typename M::holder h(m);
            m_got.set();
        })
    {
        EXPECT_TRUE(m_started.wait());
    }

    // Whether it got the mutex within `ms`.
    bool got_within(DWORD ms) { return m_got.wait(ms); }
    bool join() { return m_thread.join(); }

private:
    event m_started;
    event m_got;
    test_thread m_thread;
};

// Another thread that takes `m` through its holder and keeps it until
// release() (at the latest when this object goes).
template <class M> class owning_thread {
public:
    explicit owning_thread(M& m)
        : m_thread([this, &m] {
            typename M::holder h(m);
            m_holding.set();
            m_release.wait();
        })
    {
    }
    ~owning_thread() { release(); }
    owning_thread(const owning_thread&) = delete;
    owning_thread& operator=(const owning_thread&) = delete;

    // Whether the thread holds the mutex within the bound.
    bool holding() { return m_holding.wait(); }
    void release() { m_release.set(); }
    // Releases the mutex and waits for the thread to end within the bound.
    bool join()
    {
        release();
        return m_thread.join();
    }

private:
    event m_holding;
    event m_release;
    test_thread m_thread;
};

// Whether `m` is held by some thread other than a fresh one: for every kind,
// a contender does not get it within a short while, which a held mutex never
// allows. It keeps the contender blocked until `release` runs; either way the
// contender is done when this returns. A slow machine can only make a free
// mutex look held here: for one that must be free, ask free_for_another.
template <class M> bool held_until(M& m, const std::function<void()>& release)
{
    contender<M> other(m);
    const bool held = !other.got_within(held_ms);
    release();
    EXPECT_TRUE(other.got_within(bound_ms));
    EXPECT_TRUE(other.join());
    return held;
}

// Whether a fresh thread gets `m` within the suite's generous bound, as it
// must when nobody holds it.
template <class M> bool free_for_another(M& m)
{
    contender<M> other(m);
    const bool got = other.got_within(bound_ms);
    EXPECT_TRUE(got && other.join());
    return got;
}

// The library's assertions, recorded in a debug build; a release build
// reports none, so there the expectations are not checked.
class assertions {
public:
#ifndef NDEBUG
    // Every recorded assertion has one of the texts, in order, in `file`.
    void expect(const std::vector<std::string>& texts, const char* file) const
    {
        EXPECT_EQ(m_recorder.expressions(), texts);
        for (const torqa_test::assertion& a : m_recorder.recorded()) {
            EXPECT_EQ(a.file, file) << a.expression;
        }
    }

private:
    torqa_test::assertion_recorder m_recorder;
#else
    void expect(const std::vector<std::string>&, const char*) const {}
#endif
};

} // namespace mutex_test

#endif

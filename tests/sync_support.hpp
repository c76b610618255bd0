// What the tests of the semaphores, latches and barriers share with those of
// the reader-writer mutexes and threads: the calling thread's CPU time, for
// the check that a timed wait blocks rather than spins, and the check that a
// stop request ends a wait with a token.
#ifndef TORQA_TESTS_SYNC_SUPPORT_HPP
#define TORQA_TESTS_SYNC_SUPPORT_HPP

#include <torqa/stop_token.hpp>

#include <gtest/gtest.h>

#include "mutex_support.hpp"

#include <windows.h>

#include <chrono>

namespace sync_test {

// The calling thread's CPU time, user and kernel, in milliseconds.
inline long long thread_cpu_ms()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& f) {
        return (long long)((unsigned long long)f.dwHighDateTime << 32 | f.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 10000;
}

// `wait(token)` is a wait with a token that nothing but a stop ends: a stop
// requested from another thread while it blocks must end it with false,
// well within the bound, and a wait begun after the request must return
// false too.
template <class Wait> void expect_ended_by_a_stop(Wait wait)
{
    using namespace std::chrono_literals;
    torqa::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    {
        const mutex_test::test_thread stopper([source]() mutable {
            Sleep(50);
            source.request_stop();
        });
        EXPECT_FALSE(wait(source.get_token()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(wait(source.get_token()));
}

} // namespace sync_test

#endif

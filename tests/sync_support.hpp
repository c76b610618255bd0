// What the tests of the semaphores, latches and barriers share with those of
// the reader-writer mutexes: the calling thread's CPU time, for the check
// that a timed wait blocks rather than spins.
#ifndef TORQA_TESTS_SYNC_SUPPORT_HPP
#define TORQA_TESTS_SYNC_SUPPORT_HPP

#include <windows.h>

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

} // namespace sync_test

#endif

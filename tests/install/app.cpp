// Reads the clock through the installed torqa.dll, runs a thread, locks a
// named mutex and catches one of the library's exceptions by the standard
// base, as an application would; says whether the DLL it loaded has the lock
// checks.
#include <torqa/exceptions.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(TORQA_BUILDING)
#error "TORQA_BUILDING reached an application: it would export instead of import"
#endif

int main()
{
    torqa::xtime now{};
    if (torqa::xtime_get(&now, torqa::TIME_UTC) != torqa::TIME_UTC) {
        std::puts("consumer: the UTC clock could not be read");
        return 1;
    }
    // 2020-01-01 00:00:00 UTC: a reading before it is no reading of today's clock.
    if (now.seconds < 1577836800 || now.nanoseconds < 0 || now.nanoseconds > 999999999) {
        std::printf("consumer: implausible time %lld s %ld ns\n", static_cast<long long>(now.seconds),
                    static_cast<long>(now.nanoseconds));
        return 1;
    }
    int ran = 0;
    torqa::mutex guard;
    guard.set_debug_name("consumer.guard");
    torqa::thread worker([&ran, &guard] {
        torqa::mutex::holder held(guard);
        ran = 1;
    });
    worker.join();
    if (ran != 1) {
        std::puts("consumer: the thread did not run");
        return 1;
    }
    try {
        throw torqa::thread_resource_error();
    } catch (const std::runtime_error& error) {
        if (std::strcmp(error.what(), "thread resource error") != 0) {
            std::printf("consumer: unexpected message '%s'\n", error.what());
            return 1;
        }
    }
    std::printf("consumer: clock read, thread run and exception caught through the installed torqa, lock checks %s\n",
                torqa::lock_checks_enabled() ? "enabled" : "absent");
    return 0;
}

// Reads the UTC clock through torqa and builds a deadline from it.
#include <torqa/chrono.hpp>
#include <torqa/xtime.hpp>

#include <chrono>
#include <cstdio>

int main()
{
    torqa::xtime now;
    if (torqa::xtime_get(&now, torqa::TIME_UTC) != torqa::TIME_UTC) {
        std::puts("clock: the UTC clock could not be read");
        return 1;
    }
    std::printf("clock: %lld s and %ld ns since 1970-01-01 UTC\n", static_cast<long long>(now.seconds),
                static_cast<long>(now.nanoseconds));

    const torqa::xtime deadline = torqa::xtime_after(std::chrono::seconds(2));
    const bool ahead = torqa::xtime_compare(deadline, now) > 0;
    std::printf("clock: a deadline two seconds on is %s\n", ahead ? "ahead" : "not ahead (wrong)");
    // The same instant as a std::chrono time point of the system clock, and back.
    const torqa::xtime back = torqa::to_xtime(torqa::to_time_point(deadline));
    const bool exact = torqa::xtime_compare(back, deadline) == 0;
    std::printf("clock: as a system_clock time point and back it is %s\n", exact ? "the same" : "changed (wrong)");
    std::printf("clock: %s\n", ahead && exact ? "all checks passed" : "some checks FAILED");
    return ahead && exact ? 0 : 1;
}

// Reads the UTC clock through torqa and builds a deadline from it.
#include <torqa/xtime.hpp>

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

    torqa::xtime deadline = now;
    deadline.seconds += 2;
    const bool ahead = torqa::xtime_compare(deadline, now) > 0;
    std::printf("clock: a deadline two seconds on is %s\n", ahead ? "ahead" : "not ahead (wrong)");
    std::printf("clock: %s\n", ahead ? "all checks passed" : "some checks FAILED");
    return ahead ? 0 : 1;
}

/*
 * Reads the system's UTC clock as whole seconds since 1970 plus the nanoseconds left over.
 */
#include <torqa/xtime.hpp>

#include <windows.h>

namespace torqa {

std::int32_t xtime_get(xtime* xt, std::int32_t clock_type)
{
    // Any other clock type returns 0 and leaves *xt unwritten.
    if (clock_type != xtime_utc) {
        return 0;
    }
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
    const std::uint64_t epoch_offset = 0x019DB1DED53E8000ull;
    const std::uint64_t ticks = ((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - epoch_offset;
    const std::uint64_t seconds = ticks / 10000000u;
    xt->seconds = std::int64_t(seconds);
    // A remainder of 1234567 ticks becomes 123456700 nanoseconds.
    xt->nanoseconds = std::int32_t((ticks - seconds * 10000000u) * 100u);
    return clock_type;
}

} // namespace torqa

// What every example needs besides torqa: deadlines relative to now, and a
// verdict that prints each check and turns the failed ones into the exit
// code.
#ifndef TORQA_EXAMPLES_COMMON_HPP
#define TORQA_EXAMPLES_COMMON_HPP

#include <torqa/xtime.hpp>

#include <cstdint>
#include <cstdio>

namespace example {

// The UTC time point `ms` milliseconds from now.
inline torqa::xtime after_ms(std::int32_t ms)
{
    torqa::xtime t;
    torqa::xtime_get(&t, torqa::TIME_UTC);
    const std::int64_t nanoseconds = std::int64_t(t.nanoseconds) + std::int64_t(ms % 1000) * 1000000;
    t.seconds += ms / 1000 + nanoseconds / 1000000000;
    t.nanoseconds = std::int32_t(nanoseconds % 1000000000);
    return t;
}

// True once the clock has reached `deadline`.
inline bool reached(const torqa::xtime& deadline)
{
    torqa::xtime now;
    torqa::xtime_get(&now, torqa::TIME_UTC);
    return torqa::xtime_compare(now, deadline) >= 0;
}

// Collects an example's checks; main returns exit_code().
class verdict {
public:
    explicit verdict(const char* example)
        : m_example(example)
        , m_failures(0)
    {
    }

    // Prints the check and remembers a failure; returns `ok`.
    bool check(bool ok, const char* what)
    {
        std::printf("%s:   %s: %s\n", m_example, ok ? "ok" : "FAILED", what);
        if (!ok) {
            ++m_failures;
        }
        return ok;
    }

    int exit_code() const
    {
        std::printf("%s: %s\n", m_example, m_failures == 0 ? "all checks passed" : "some checks FAILED");
        std::fflush(stdout);
        return m_failures == 0 ? 0 : 1;
    }

private:
    const char* m_example;
    int m_failures;
};

} // namespace example

#endif

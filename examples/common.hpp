// What every example needs besides torqa: the clock its deadlines are on,
// and a verdict that prints each check and turns the failed ones into the
// exit code.
#ifndef TORQA_EXAMPLES_COMMON_HPP
#define TORQA_EXAMPLES_COMMON_HPP

#include <chrono>
#include <cstdio>

namespace example {

// Deadlines are time points of the steady clock, which the system's clock
// adjustments do not move.
using clock = std::chrono::steady_clock;
using time_point = clock::time_point;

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

// Counts the calls that torqa.dll makes through its import table while an
// operation runs, by patching the DLL's imports with counting hooks that
// pass every call on.
#ifndef TORQA_BENCH_KERNEL_CALLS_HPP
#define TORQA_BENCH_KERNEL_CALLS_HPP

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace torqa_bench {

using call_counts = std::map<std::string, long>;

// What an operation's counting run sees: it calls begin() and end() around
// the operations it counts, so that setting up is left out.
class count_window {
public:
    virtual void begin() = 0;
    virtual void end() = 0;

protected:
    ~count_window() = default;
};

struct count_case {
    std::string name;
    unsigned operations;
    std::function<void(count_window& window, unsigned operations)> run;
    // Calls into kernel objects (waits, releases, creations, closes, Sleep)
    // per operation that the design's steps make: a range where the steps
    // depend on how the threads meet; design_high is unbounded when
    // negative (a timed wait makes one more wait per pass).
    double design_low;
    double design_high;
};

struct counted_case {
    std::string name;
    std::map<std::string, double> per_operation; // every counted import
    double kernel_per_operation = 0;
    double design_low = 0;
    double design_high = 0;
};

// Imports whose calls go to a kernel object.
bool is_kernel_call(const std::string& import);

std::vector<counted_case> count_kernel_calls(const std::vector<count_case>& cases);

} // namespace torqa_bench

#endif

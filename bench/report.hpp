// The benchmark's output: one markdown document (the tables) and the data
// files that bench/chart.gp draws.
#ifndef TORQA_BENCH_REPORT_HPP
#define TORQA_BENCH_REPORT_HPP

#include "harness.hpp"
#include "kernel_calls.hpp"

#include <string>
#include <vector>

namespace torqa_bench {

struct run_info {
    std::string machine; // processor, count, Wine, compiler, build, mode, date
    double seconds = 0;  // the whole run
};

// Describes the machine and the build this run measures.
std::string describe_machine(bool quick);

std::string markdown(const std::vector<measured_case>& cases, const std::vector<counted_case>& counts,
                     const run_info& info);

// Writes bench.md, and contention.dat, lateness.dat and series.gp for the
// chart, into `folder`, which must exist. Throws std::runtime_error when a file cannot be written.
void write_results(const std::string& folder, const std::string& document, const std::vector<measured_case>& cases);

} // namespace torqa_bench

#endif

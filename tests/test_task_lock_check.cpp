// The debug DLL's lock checks see wait cycles through futures: a blocking
// wait counts as taking the awaited task's completion, and a running task
// holds its own. Each cycle is made in a child process, which the report
// ends, since the cycle's threads stay blocked.
#include <gtest/gtest.h>

#include "thread_support.hpp"

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using torqa_test::child_run;
using torqa_test::run_child;

class task_wait_cycle : public testing::TestWithParam<const char*> {};

TEST_P(task_wait_cycle, is_reported_as_an_inversion_naming_both_call_sites)
{
    const child_run run = run_child("task_lock_child.exe", GetParam());
    EXPECT_EQ(run.code, 7u) << run.output_text;
    const std::size_t report = run.output_text.find("report: lock order inversion: ");
    ASSERT_NE(report, std::string::npos) << run.output_text;
    std::istringstream lines(run.output_text.substr(0, report));
    std::vector<std::string> sites;
    for (std::string line; std::getline(lines, line);) {
        // Written in text mode: each line ends in a carriage return too.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("site: ", 0) == 0) {
            sites.push_back(line.substr(6));
        }
    }
    ASSERT_EQ(sites.size(), 2u) << run.output_text;
    for (const std::string& site : sites) {
        EXPECT_NE(run.output_text.find(" at " + site + " (", report), std::string::npos) << site << "\n"
                                                                                         << run.output_text;
    }
}

INSTANTIATE_TEST_SUITE_P(scenarios, task_wait_cycle, testing::Values("holding", "mutual"));

} // namespace

// The debug DLL's lock checks see wait cycles through futures: a blocking
// wait counts as taking the awaited task's completion, and a running task
// holds its own. Each cycle is made in a child process, which the report
// ends, since the cycle's threads stay blocked.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The child's standard output and exit code.
struct child_run {
    std::string output;
    DWORD code = 0xDEADBEEF;
};

child_run run_child(const char* scenario)
{
    child_run run;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string child(path, length);
    child = child.substr(0, child.find_last_of("\\/") + 1) + "task_lock_child.exe";
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherited, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::string command = "\"" + child + "\" " + scenario;
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    EXPECT_TRUE(created) << child;
    CloseHandle(write_end);
    if (created) {
        const DWORD res = WaitForSingleObject(process.hProcess, 60000);
        if (res != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 10000);
        }
        EXPECT_EQ(res, WAIT_OBJECT_0) << "the child did not end";
        GetExitCodeProcess(process.hProcess, &run.code);
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            run.output.append(buffer, got);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read_end);
    return run;
}

class task_wait_cycle : public testing::TestWithParam<const char*> {};

TEST_P(task_wait_cycle, is_reported_as_an_inversion_naming_both_call_sites)
{
    const child_run run = run_child(GetParam());
    EXPECT_EQ(run.code, 7u) << run.output;
    const std::size_t report = run.output.find("report: lock order inversion: ");
    ASSERT_NE(report, std::string::npos) << run.output;
    std::istringstream lines(run.output.substr(0, report));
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
    ASSERT_EQ(sites.size(), 2u) << run.output;
    for (const std::string& site : sites) {
        EXPECT_NE(run.output.find(" at " + site + " (", report), std::string::npos) << site << "\n" << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(scenarios, task_wait_cycle, testing::Values("holding", "mutual"));

} // namespace

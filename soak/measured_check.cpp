// Checks that the soak's verdict gives the time the run took rather than the
// time it asked for: the soak's monitoring thread is held for three seconds
// of a two-second run, and the figure it reports must cover them. Ends 0 when
// it does, 1 with the reason otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD held_ms = 3000;

int failed(const char* why, const std::string& output)
{
    std::printf("soak_measured_check: FAIL: %s\n%s", why, output.c_str());
    return 1;
}

} // namespace

int main()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string soak(path, length);
    soak = soak.substr(0, soak.find_last_of("\\/") + 1) + "torqa_soak.exe";
    std::string command = "\"" + soak + "\" --seconds 2 --progress 1000 --only once";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0) || !SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        return failed("no pipe", "");
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(soak.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return failed("cannot start the soak", "");
    }
    CloseHandle(write_end);

    // Its first line comes once its clock has started: hold its main thread,
    // which alone keeps the time, from then on.
    std::string output;
    bool held = false;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
        if (!held && output.find('\n') != std::string::npos) {
            held = true;
            SuspendThread(process.hThread);
            Sleep(held_ms);
            ResumeThread(process.hThread);
        }
    }
    const DWORD res = WaitForSingleObject(process.hProcess, 120000);
    if (res != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(read_end);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (res != WAIT_OBJECT_0) {
        return failed("the soak did not end", output);
    }
    const std::string verdict = "soak: PASS after ";
    const std::size_t at = output.find(verdict);
    if (!held || at == std::string::npos) {
        return failed("no passing verdict", output);
    }
    const double reported = std::strtod(output.c_str() + at + verdict.size(), nullptr);
    // Sleep may end a little short of its time by the soak's clock.
    if (reported < held_ms / 1000.0 - 0.2) {
        return failed("the verdict gives less time than the run took", output);
    }
    std::printf("soak_measured_check: PASS: reported %.1f s for a run held %lu s\n", reported, held_ms / 1000);
    return 0;
}

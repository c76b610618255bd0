// Planted bad ends of a program without GoogleTest, for the runner's own
// test: the argument picks the end; "passes" is the control.
#include "plant.hpp"

#include <windows.h>

#include <cstring>

namespace {

DWORD WINAPI crash(void*)
{
    plant::null_store();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* end = argc == 2 ? argv[1] : "";
    if (std::strcmp(end, "passes") == 0) {
        plant::announce("nothing");
        return 0;
    }
    if (std::strcmp(end, "crash_in_main_thread") == 0) {
        plant::null_store();
    }
    if (std::strcmp(end, "crash_in_thread") == 0) {
        const HANDLE thread = CreateThread(nullptr, 0, &crash, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    }
    if (std::strcmp(end, "stack_overflow") == 0) {
        return plant::overflow_stack();
    }
    return 2;
}

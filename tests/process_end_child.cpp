// Started by the exit-hook tests: ends its process normally while another
// thread, which the process end kills, holds the exit lists' registry lock.
// Exits with 0 once that thread holds the lock. The events named after the
// argument tell the parent that the main thread's exit function ran, and
// whether any other thread entered the dead thread's lock afterwards.
#include <torqa/exit_hooks.hpp>

#include "inject.hpp"

#include <windows.h>

#include <string>

namespace {

HANDLE ran_event = nullptr;
HANDLE entered_event = nullptr;
HANDLE lock_held = nullptr;
volatile DWORD holder_id = 0;
CRITICAL_SECTION* volatile held_lock = nullptr;

void signal_that_main_ran()
{
    SetEvent(ran_event);
}

void nothing() {}

// Its first registration enters the registry lock, where the hook keeps it.
DWORD WINAPI register_first(void*)
{
    holder_id = GetCurrentThreadId();
    on_thread_exit(&nothing);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const std::string name = argv[1];
    ran_event = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "_ran").c_str());
    entered_event = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "_entered").c_str());
    lock_held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ran_event == nullptr || entered_event == nullptr || lock_held == nullptr) {
        return 3;
    }
    if (on_thread_exit(&signal_that_main_ran) != 0) {
        return 4;
    }
    // Left in place for the process end; the program's own import of the
    // call is not patched.
    new TORQA_HOOK(EnterCriticalSection)("EnterCriticalSection", [](CRITICAL_SECTION* section) {
        if (GetCurrentThreadId() == holder_id) {
            EnterCriticalSection(section);
            held_lock = section;
            SetEvent(lock_held);
            Sleep(INFINITE);
        }
        if (section == held_lock) {
            SetEvent(entered_event);
        }
        EnterCriticalSection(section);
    });
    const HANDLE holder = CreateThread(nullptr, 0, &register_first, nullptr, 0, nullptr);
    if (holder == nullptr || WaitForSingleObject(lock_held, 30000) != WAIT_OBJECT_0) {
        return 5;
    }
    return 0;
}

// Threads: one thread started and joined, and a group of 32 started and
// joined together. The threads run an empty function.
#include "cases.hpp"

#include <process.h>

namespace torqa_bench {
namespace {

unsigned __stdcall empty_entry(void*)
{
    return 0;
}

DWORD WINAPI empty_routine(void*)
{
    return 0;
}

HANDLE begin_thread()
{
    const uintptr_t handle = _beginthreadex(nullptr, 0, empty_entry, nullptr, 0, nullptr);
    if (handle == 0) {
        throw std::runtime_error("_beginthreadex failed");
    }
    return reinterpret_cast<HANDLE>(handle);
}

void join_handle(HANDLE h)
{
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

const unsigned group_size = 32;

} // namespace

void add_thread_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Threads";
    cases.push_back({section,
                     "thread: start and join",
                     {"torqa::thread", {}},
                     {{"_beginthreadex", loop([] { join_handle(begin_thread()); })},
                      {"CreateThread", loop([] {
                           HANDLE h = CreateThread(nullptr, 0, empty_routine, nullptr, 0, nullptr);
                           if (h == nullptr) {
                               throw std::runtime_error("CreateThread failed");
                           }
                           join_handle(h);
                       })},
                      {"std::thread", loop([] { std::thread([] {}).join(); }), 1.0, "not slower than std::thread"}}});
    cases.push_back({section,
                     "thread_group: 32 threads started, then joined",
                     {"torqa::thread_group", {}},
                     {{"_beginthreadex, WaitForMultipleObjects", loop([] {
                           HANDLE handles[group_size];
                           for (HANDLE& h : handles) {
                               h = begin_thread();
                           }
                           WaitForMultipleObjects(group_size, handles, TRUE, INFINITE);
                           for (HANDLE h : handles) {
                               CloseHandle(h);
                           }
                       })},
                      {"std::thread", loop([] {
                           std::vector<std::thread> group;
                           for (unsigned i = 0; i < group_size; ++i) {
                               group.emplace_back([] {});
                           }
                           for (std::thread& t : group) {
                               t.join();
                           }
                       })}}});
}

void add_thread_counts(std::vector<count_case>&) {}

} // namespace torqa_bench

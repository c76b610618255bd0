// Threads: one thread started and joined, and a group of 32 started and
// joined together. The threads run an empty function.
#include "cases.hpp"

#include <torqa/thread.hpp>

#include <process.h>

#include <memory>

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

void nothing_to_do() {}

const torqa::function0<void>& empty_work()
{
    static const torqa::function0<void> work(nothing_to_do);
    return work;
}

void start_and_join()
{
    torqa::thread t(empty_work());
    t.join();
}

// The form that takes a callable and arguments, with a move-only argument.
void start_with_arguments_and_join()
{
    torqa::thread t([](std::unique_ptr<int> value, int add) { keep(*value + add); }, std::make_unique<int>(1), 2);
    t.join();
}

void group_start_and_join()
{
    torqa::thread_group group;
    for (unsigned i = 0; i < group_size; ++i) {
        group.create_thread(empty_work());
    }
    group.join_all();
}

} // namespace

void add_thread_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Threads";
    cases.push_back({section,
                     "thread: start and join",
                     {"torqa::thread", loop(start_and_join)},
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
                     "thread: start with a move-only argument and join",
                     {"torqa::thread", loop(start_with_arguments_and_join)},
                     {{"torqa::thread from a function0", loop(start_and_join)},
                      {"std::thread", loop([] {
                           std::thread([](std::unique_ptr<int> value, int add) { keep(*value + add); },
                                       std::make_unique<int>(1), 2)
                               .join();
                       })}}});
    cases.push_back({section,
                     "thread_group: 32 threads started, then joined",
                     {"torqa::thread_group", loop(group_start_and_join)},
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

void add_thread_counts(std::vector<count_case>& counts)
{
    // The start block's condition makes its two semaphores (2) and closes
    // them (2), and join waits for the thread and closes its handle (2); the
    // creator's wait for the copy, when it sleeps, adds its wait and the new
    // thread's release (2), and a registration or notification that meets
    // the other side's hold of the admission unit the same again (4).
    counts.push_back(count_each("thread: start and join", 50, 6, 12, start_and_join));
    counts.push_back(count_each("thread_group: 32 threads started, then joined", 4, 6 * group_size, 12 * group_size,
                                group_start_and_join));
}

} // namespace torqa_bench

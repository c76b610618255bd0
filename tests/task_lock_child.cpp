// Started by test_task_lock_check: makes the wait cycle of the scenario its
// argument names on a pool, under a lock-check handler that prints the
// report on standard output and ends the process at once (code 7), since the
// threads of the cycle stay blocked. Before that it prints "site: FILE:LINE"
// for each call that the report must name.
//   holding  a task waits for a future while holding a mutex that the
//            awaited task takes
//   mutual   two tasks wait for each other's futures
#include <torqa/future.hpp>
#include <torqa/lock_checks.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread_pool.hpp>

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

bool print_and_end(torqa::lock_check_kind, const char* text)
{
    std::printf("report: %s\n", text);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 7);
    return true;
}

void site(int line)
{
    std::printf("site: %s:%d\n", __FILE__, line);
    std::fflush(stdout);
}

HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);

void holding()
{
    torqa::thread_pool pool(2);
    torqa::mutex table;
    torqa::future<void> taker = pool.submit([&table] {
        {
            site(__LINE__ + 1);
            torqa::mutex::holder h(table);
        }
        WaitForSingleObject(gate, INFINITE);
    });
    // The awaited task has taken the mutex while it ran.
    Sleep(200);
    torqa::future<void> waiter = pool.submit([&table, &taker] {
        torqa::mutex::holder h(table);
        site(__LINE__ + 1);
        taker.wait();
    });
    waiter.wait();
}

void mutual()
{
    torqa::thread_pool pool(2);
    torqa::promise<torqa::shared_future<void>> second_of;
    torqa::shared_future<torqa::shared_future<void>> second = second_of.get_future().share();
    torqa::shared_future<void> first = pool.submit([second] {
                                               const torqa::shared_future<void> other = second.get();
                                               site(__LINE__ + 1);
                                               other.wait();
                                           })
                                           .share();
    torqa::shared_future<void> other = pool.submit([first] {
                                               SetEvent(gate);
                                               Sleep(200);
                                               site(__LINE__ + 1);
                                               first.wait();
                                           })
                                           .share();
    // Both run, each on its own worker, before either waits for the other.
    WaitForSingleObject(gate, INFINITE);
    second_of.set_value(other);
    first.wait();
}

} // namespace

int main(int argc, char** argv)
{
    torqa::set_lock_check_handler(&print_and_end);
    if (argc == 2 && std::strcmp(argv[1], "holding") == 0) {
        holding();
    } else if (argc == 2 && std::strcmp(argv[1], "mutual") == 0) {
        mutual();
    } else {
        return 2;
    }
    std::printf("no report\n");
    return 0;
}

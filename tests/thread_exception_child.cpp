// Started by the escaped-exception tests, which read what it writes: a
// named thread ends by an exception under the default handler. Writes that
// thread's id to standard output and exits with 0 when the exception was
// kept for the join.
#include <torqa/thread.hpp>

#include <cstdio>
#include <stdexcept>

int main()
{
    torqa::thread worker([] {
        torqa::this_thread::set_name("blown worker");
        throw std::runtime_error("worker blew up");
    });
    const torqa::thread::id ending = worker.get_id();
    worker.join();
    if (worker.exception() == nullptr) {
        return 1;
    }
    std::printf("%lu", static_cast<unsigned long>(ending.native_id()));
    return std::fflush(stdout) == 0 ? 0 : 2;
}

// Started by the escaped-exception tests, which read what it writes: a
// named thread ends by an exception under the default handler, whose what()
// is 2,000 characters long when the argument is "long". Writes that thread's
// id to standard output and exits with 0 when the exception was kept for the
// join.
#include <torqa/thread.hpp>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    const bool long_text = argc == 2 && std::strcmp(argv[1], "long") == 0;
    torqa::thread worker([long_text] {
        torqa::this_thread::set_name("blown worker");
        throw std::runtime_error(long_text ? std::string(2000, 'x') : std::string("worker blew up"));
    });
    const torqa::thread::id ending = worker.get_id();
    worker.join();
    if (worker.exception() == nullptr) {
        return 1;
    }
    std::printf("%lu", static_cast<unsigned long>(ending.native_id()));
    return std::fflush(stdout) == 0 ? 0 : 2;
}

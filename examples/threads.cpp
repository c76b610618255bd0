// Starts a group of workers that add into one total under a mutex, waits for
// them all, and checks the total.
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>
#include <torqa/xtime.hpp>

#include <cstdio>

namespace {

struct account {
    torqa::mutex guard;
    long total = 0;
};

// A function object: each worker gets its own copy.
struct worker {
    account* shared;
    long amount;
    void operator()() const
    {
        for (int i = 0; i < 1000; ++i) {
            torqa::mutex::holder h(shared->guard);
            shared->total += amount;
        }
    }
};

} // namespace

int main()
{
    account acc;
    torqa::thread_group workers;
    for (long amount = 1; amount <= 8; ++amount) {
        workers.create_thread(worker{&acc, amount});
    }

    // A lone thread from a lambda, joined by hand, that sleeps to a deadline.
    torqa::thread sleeper([] {
        torqa::xtime deadline;
        torqa::xtime_get(&deadline, torqa::TIME_UTC);
        deadline.nanoseconds += 50000000;
        if (deadline.nanoseconds >= 1000000000) {
            deadline.nanoseconds -= 1000000000;
            deadline.seconds += 1;
        }
        torqa::thread::sleep(deadline);
    });

    workers.join_all();
    sleeper.join();

    const long expected = 1000 * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
    std::printf("threads: 8 workers added up %ld (expected %ld)\n", acc.total, expected);
    return acc.total == expected ? 0 : 1;
}

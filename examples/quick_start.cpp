// The README's quick start: a thread hands a value over through a mutex and
// a condition, and the main thread waits for it until a deadline.
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>
#include <cstdio>

torqa::mutex guard;
torqa::condition ready;
int value = 0;

void produce()
{
    torqa::mutex::holder hold(guard); // locked for this scope
    value = 42;
    ready.notify_one();
}

int main()
{
    torqa::thread producer(&produce); // returns once the thread has its copy
    torqa::xtime deadline;
    torqa::xtime_get(&deadline, torqa::TIME_UTC);
    deadline.seconds += 5;
    torqa::mutex::holder hold(guard);
    const bool arrived = ready.timed_wait(hold, deadline, [] { return value != 0; });
    hold.unlock();
    producer.join();
    std::printf("quick_start: %s, value %d\n", arrived ? "arrived" : "nothing within 5 s", value);
    std::printf("quick_start: %s\n", arrived ? "all checks passed" : "some checks FAILED");
    return arrived ? 0 : 1;
}

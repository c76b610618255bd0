// The README's quick start: a thread hands a value over through a mutex and
// a condition, and the main thread waits for it until a deadline.
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>
#include <chrono>
#include <cstdio>

torqa::mutex guard;
torqa::condition ready;
int value = 0;

void produce(int v)
{
    torqa::mutex::holder hold(guard); // locked for this scope
    value = v;
    ready.notify_one();
}

int main()
{
    torqa::thread producer(&produce, 42); // returns once the thread has its copies
    torqa::mutex::holder hold(guard);
    const bool arrived = ready.wait_for(hold, std::chrono::seconds(5), [] { return value != 0; });
    hold.unlock();
    producer.join();
    std::printf("quick_start: %s, value %d\n", arrived ? "arrived" : "nothing within 5 s", value);
    std::printf("quick_start: %s\n", arrived ? "all checks passed" : "some checks FAILED");
    return arrived ? 0 : 1;
}

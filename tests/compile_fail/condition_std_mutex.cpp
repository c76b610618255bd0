// A condition waits through a lock of a torqa mutex only: it must release
// and retake the mutex through the lock protocol, which std::mutex lacks.
// refused with: torqa::condition waits through a lock of a torqa mutex
// refused with: use std::condition_variable_any for other mutexes
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>

#include <mutex>

int main()
{
    torqa::condition cond;
    bool ready = true;
    std::mutex plain;
    std::unique_lock<std::mutex> plain_lock(plain);
    torqa::mutex m;
    std::unique_lock<torqa::mutex> lock(m);
#ifdef TORQA_OFFENDING
    cond.wait(plain_lock, [&] { return ready; });
#else
    cond.wait(lock, [&] { return ready; });
#endif
    return 0;
}

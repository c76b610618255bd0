// std::shared_lock holds a reader-writer mutex shared, and a condition wait
// releases and re-takes its mutex exclusively: refused, with what to use.
// refused with: a condition waits through an exclusive lock
// refused with: std::shared_lock holds a shared one
#include <torqa/condition.hpp>
#include <torqa/shared_mutex.hpp>

#include <chrono>
#include <mutex>
#include <shared_mutex>

int main()
{
    torqa::shared_mutex m;
    torqa::condition changed;
    std::shared_lock<torqa::shared_mutex> reading(m, std::defer_lock);
    std::unique_lock<torqa::shared_mutex> writing(m);
#ifdef TORQA_OFFENDING
    const std::cv_status status = changed.wait_for(reading, std::chrono::milliseconds(1));
#else
    const std::cv_status status = changed.wait_for(writing, std::chrono::milliseconds(1));
#endif
    return status == std::cv_status::timeout ? 0 : 1;
}

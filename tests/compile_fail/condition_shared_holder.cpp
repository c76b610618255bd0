// A condition wait releases and re-takes its mutex exclusively, so through a
// shared holder it would release a hold that was never exclusive: refused.
// refused with: a condition waits through an exclusive lock
// refused with: a shared_holder holds a shared one
#include <torqa/condition.hpp>
#include <torqa/shared_mutex.hpp>

#include <chrono>

int main()
{
    torqa::shared_mutex m;
    torqa::condition changed;
    torqa::shared_mutex::shared_holder reading(m, false);
    torqa::shared_mutex::holder writing(m);
#ifdef TORQA_OFFENDING
    const std::cv_status status = changed.wait_for(reading, std::chrono::milliseconds(1));
#else
    const std::cv_status status = changed.wait_for(writing, std::chrono::milliseconds(1));
#endif
    return status == std::cv_status::timeout ? 0 : 1;
}

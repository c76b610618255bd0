// A number is not a deadline for a timed holder's try_lock_until either.
// refused with: no matching function for call to
// refused with: try_lock_until(int)
#include <torqa/mutex.hpp>

#include <chrono>

int main()
{
    torqa::timed_mutex m;
    torqa::timed_mutex::holder h(m, false);
#ifdef TORQA_OFFENDING
    const bool held = h.try_lock_until(5);
#else
    const bool held = h.try_lock_until(std::chrono::system_clock::now());
#endif
    return held ? 0 : 1;
}

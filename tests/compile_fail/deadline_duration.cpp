// A duration is not a deadline: sleep_until takes a time point of a clock,
// and a relative wait is sleep_for.
// refused with: no matching function for call to
// refused with: sleep_until(std::chrono::milliseconds)
#include <torqa/thread.hpp>

#include <chrono>

int main()
{
#ifdef TORQA_OFFENDING
    torqa::thread::sleep_until(std::chrono::milliseconds(1));
#else
    torqa::thread::sleep_for(std::chrono::milliseconds(1));
#endif
    return 0;
}

// Assigning a once_flag would reset or forge the state of a routine that
// other threads may be running.
// refused with: use of deleted function
// refused with: torqa::once_flag::operator=(const torqa::once_flag&)
#include <torqa/once.hpp>

int main()
{
    static torqa::once_flag once;
    torqa::once_flag other;
    int runs = 0;
    torqa::call_once(other, [&] { ++runs; });
#ifdef TORQA_OFFENDING
    once = other;
#else
    torqa::call_once(once, [&] { ++runs; });
#endif
    return runs == 2 ? 0 : 1;
}

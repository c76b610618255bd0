// A once_flag is the flag word at one address; a copy would be a second flag
// that the routine never completes for.
// refused with: use of deleted function
// refused with: torqa::once_flag::once_flag(const torqa::once_flag&)
#include <torqa/once.hpp>

int main()
{
    static torqa::once_flag once;
    int runs = 0;
#ifdef TORQA_OFFENDING
    torqa::once_flag copy(once);
#else
    torqa::once_flag& copy = once;
#endif
    torqa::call_once(copy, [&] { ++runs; });
    return runs == 1 ? 0 : 1;
}

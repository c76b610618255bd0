// Zero, as a plain or try holder's second argument, is refused as well.
// refused with: use of deleted function
// refused with: try_lock_holder(M&, T&&)
// refused with: T = int
#include <torqa/mutex.hpp>

int main()
{
    torqa::try_mutex m;
#ifdef TORQA_OFFENDING
    torqa::try_mutex::holder h(m, 0);
#else
    torqa::try_mutex::holder h(m, false);
#endif
    return h ? 1 : 0;
}

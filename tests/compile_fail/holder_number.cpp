// A number as a holder's second argument would convert to the bool and lock
// (or, for 0, silently not lock): it is refused.
// refused with: use of deleted function
// refused with: timed_lock_holder(M&, T&&)
// refused with: T = int
#include <torqa/mutex.hpp>

int main()
{
    torqa::timed_mutex m;
#ifdef TORQA_OFFENDING
    torqa::timed_mutex::holder h(m, 100);
#else
    torqa::timed_mutex::holder h(m, true);
#endif
    return h ? 0 : 1;
}

// Zero, as a plain or try holder's second argument, is refused as well.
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

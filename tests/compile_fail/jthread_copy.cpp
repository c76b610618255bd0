// A jthread moves; a copy would join one thread twice.
// refused with: use of deleted function
// refused with: jthread(const torqa::jthread&)
#include <torqa/jthread.hpp>

#include <utility>

int main()
{
    torqa::jthread t([] {});
#ifdef TORQA_OFFENDING
    torqa::jthread copy(t);
#else
    torqa::jthread copy(std::move(t));
#endif
    copy.join();
    return 0;
}

// A jthread is no thread to its users: moved out as one, its thread would
// escape the stop and join of its destructor.
// refused with: is an inaccessible base of
#include <torqa/jthread.hpp>
#include <torqa/thread.hpp>

int main()
{
    torqa::jthread t([] {});
#ifdef TORQA_OFFENDING
    torqa::thread& plain = t;
#else
    torqa::jthread& plain = t;
#endif
    plain.join();
    return 0;
}

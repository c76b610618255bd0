// Threads move; a copy would own one thread handle twice.
#include <torqa/thread.hpp>

#include <utility>

int main()
{
    torqa::thread t([] {});
#ifdef TORQA_OFFENDING
    torqa::thread copy(t);
#else
    torqa::thread copy(std::move(t));
#endif
    copy.join();
    return 0;
}

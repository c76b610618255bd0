// Threads move; a copy would own one thread handle twice.
// refused with: use of deleted function
// refused with: torqa::thread::thread(const torqa::thread&)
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

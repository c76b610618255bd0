// A number is not a deadline: a condition's wait_until takes a time point.
// refused with: no matching function for call to
// refused with: wait_until(torqa::mutex::holder&, int)
#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>

#include <chrono>

int main()
{
    torqa::mutex m;
    torqa::condition cond;
    torqa::mutex::holder h(m);
#ifdef TORQA_OFFENDING
    cond.wait_until(h, 300);
#else
    cond.wait_until(h, std::chrono::steady_clock::now());
#endif
    return 0;
}

// Holders move; a copy would hold one mutex twice.
// refused with: use of deleted function
// refused with: lock_holder(const torqa::lock_holder<torqa::mutex>&)
#include <torqa/mutex.hpp>

#include <utility>

int main()
{
    torqa::mutex m;
    torqa::mutex::holder h(m);
#ifdef TORQA_OFFENDING
    torqa::mutex::holder copy(h);
#else
    torqa::mutex::holder copy(std::move(h));
#endif
    return copy ? 0 : 1;
}

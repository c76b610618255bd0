// What the planted programs share: the bad ends that a test program can come
// to, each announced on standard output first, so that the runner's test
// can tell that a plant ended the way planted and not for another reason.
#ifndef TORQA_TESTS_RUNNER_PLANT_HPP
#define TORQA_TESTS_RUNNER_PLANT_HPP

#include <cstdio>

namespace plant {

inline void announce(const char* end)
{
    std::printf("planting: %s\n", end);
    std::fflush(stdout);
}

inline volatile int* volatile nowhere = nullptr;

// A page fault: a store through a null pointer the compiler cannot see.
inline void null_store()
{
    announce("page fault");
    *nowhere = 1;
}

inline volatile int never = -1;

// Every frame keeps a store of its own and adds to its callee's result, so no
// call is a tail call; `never` keeps the compiler from calling it endless.
inline int deeper(int n)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    if (n == never) {
        return 0;
    }
    return deeper(n + 1) + frame[0];
}

inline int overflow_stack()
{
    announce("stack overflow");
    return deeper(0);
}

} // namespace plant

#endif

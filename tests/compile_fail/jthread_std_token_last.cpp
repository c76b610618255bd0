// Compiled as C++20, a jthread passes a std::stop_token first to a callable
// that takes one, and refuses one that takes it later, saying so.
// refused with: torqa::jthread passes a torqa::stop_token (or std::stop_token) as the first argument
// standard: c++20
#include <torqa/jthread.hpp>

#include <stop_token>

int main()
{
#ifdef TORQA_OFFENDING
    torqa::jthread t([](int, std::stop_token) {}, 1);
#else
    torqa::jthread t([](std::stop_token, int) {}, 1);
#endif
    t.join();
    return 0;
}

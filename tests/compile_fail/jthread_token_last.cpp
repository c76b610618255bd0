// A jthread hands its stop token to the callable as the first argument, not
// anywhere else: a callable that takes it later is refused, saying so.
// refused with: torqa::jthread passes a torqa::stop_token (or std::stop_token) as the first argument
#include <torqa/jthread.hpp>
#include <torqa/stop_token.hpp>

int main()
{
#ifdef TORQA_OFFENDING
    torqa::jthread t([](int, torqa::stop_token) {}, 1);
#else
    torqa::jthread t([](torqa::stop_token, int) {}, 1);
#endif
    t.join();
    return 0;
}

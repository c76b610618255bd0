/*
 * Derives seeds for random streams, ends the process on a failed check, and makes and tests
 * wall-clock deadlines.
 */
#include "harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace soak {

std::uint64_t run_seed = 0;

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t a, std::uint64_t b)
{
    // With one shared multiplier, swapped a and b would give the same seed and equal ones would
    // cancel out.
    rng mix(seed ^ (a * 0xD1B54A32D192ED03u) ^ (b * 0x8CB92BA72F3D8DD7u));
    return mix.next();
}

void fail(const workload& w, const char* what)
{
    static std::mutex once;
    once.lock(); // never given back: the first failure is the verdict
    std::printf("soak: FAIL: %s (workload %s, round %llu); replay with --seed %llu --only %s\n", what, w.name,
                static_cast<unsigned long long>(w.rounds.load()), static_cast<unsigned long long>(run_seed), w.name);
    // _Exit need not flush stdio buffers, so the verdict could be lost without this.
    std::fflush(stdout);
    // Other threads may be blocked on what the failing one never did.
    std::_Exit(1);
}

torqa::xtime after_ms(std::uint32_t ms)
{
    torqa::xtime t;
    torqa::xtime_get(&t, torqa::xtime_utc);
    // Carries into seconds: 1500 ms added at 700,000,000 ns sums to 1,200,000,000, giving 2 more
    // seconds and 200,000,000 ns.
    const std::int64_t nanoseconds = std::int64_t(t.nanoseconds) + std::int64_t(ms % 1000) * 1000000;
    t.seconds += ms / 1000 + nanoseconds / 1000000000;
    t.nanoseconds = std::int32_t(nanoseconds % 1000000000);
    return t;
}

bool reached(const torqa::xtime& deadline)
{
    torqa::xtime now;
    torqa::xtime_get(&now, torqa::xtime_utc);
    // Compares raw fields, so the deadline's nanoseconds must be below one second, as after_ms
    // leaves them.
    return torqa::xtime_compare(now, deadline) >= 0;
}

} // namespace soak

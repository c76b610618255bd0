// What every soak workload shares: its schedule choices drawn from the run's
// seed, its counters for the progress line, the checks that end the run at
// the first broken invariant, and the clock arithmetic of random deadlines.
#ifndef TORQA_SOAK_HARNESS_HPP
#define TORQA_SOAK_HARNESS_HPP

#include <torqa/xtime.hpp>

#include <atomic>
#include <cstdint>

namespace soak {

// splitmix64: small, fast, and the same sequence on both targets.
class rng {
public:
    explicit rng(std::uint64_t seed)
        : m_state(seed)
    {
    }

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // In [0, n).
    std::uint32_t below(std::uint32_t n) { return std::uint32_t(next() % n); }
    // In [low, high].
    std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }
    bool one_in(std::uint32_t n) { return below(n) == 0; }

private:
    std::uint64_t m_state;
};

struct workload {
    const char* name;
    const char* unit; // what one operation of the progress line is
    void (*run_round)(workload& self, std::uint64_t round_seed);
    std::atomic<std::uint64_t> ops{0};
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<bool> done{false};
};

// The seed of a run; each round of each workload draws from its own stream,
// so that a seed replays every round's choices (the OS still picks the
// interleaving).
extern std::uint64_t run_seed;

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0);

// Ends the run at once with the verdict line, naming the workload, its round
// and the seed; the first failure wins.
[[noreturn]] void fail(const workload& w, const char* what);

inline void check(bool holds, const workload& w, const char* what)
{
    if (!holds) {
        fail(w, what);
    }
}

// The UTC clock now, plus `ms` milliseconds.
torqa::xtime after_ms(std::uint32_t ms);
// Whether the clock has reached `deadline`.
bool reached(const torqa::xtime& deadline);

// Fails if two threads are ever inside the same exclusive region at once.
class occupancy {
public:
    explicit occupancy(const workload& w)
        : m_workload(w)
    {
    }
    void enter() { check(m_inside.fetch_add(1) == 0, m_workload, "two threads inside one mutex at once"); }
    void leave() { m_inside.fetch_sub(1); }

private:
    const workload& m_workload;
    std::atomic<int> m_inside{0};
};

void queue_round(workload& self, std::uint64_t round_seed);
void recursive_round(workload& self, std::uint64_t round_seed);
void threads_round(workload& self, std::uint64_t round_seed);
void once_round(workload& self, std::uint64_t round_seed);
void sync_round(workload& self, std::uint64_t round_seed);

} // namespace soak

#endif

// A pool of worker threads in a thread_group counts the primes below a limit:
// each worker takes the next chunk of the range under a mutex until none is
// left, and adds its chunk's count to the shared total. The pool's answer is
// checked against the same count done serially.
#include "common.hpp"

#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint32_t limit = 1000000;
constexpr std::uint32_t chunk = 20000;
constexpr int workers = 4;

bool is_prime(std::uint32_t n)
{
    if (n < 2) {
        return false;
    }
    for (std::uint32_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

std::uint32_t count_primes(std::uint32_t from, std::uint32_t to)
{
    std::uint32_t count = 0;
    for (std::uint32_t n = from; n < to; ++n) {
        count += is_prime(n) ? 1 : 0;
    }
    return count;
}

// The work still to hand out and the results gathered so far, under one
// mutex.
class prime_count {
public:
    prime_count()
        : m_next(0)
        , m_total(0)
        , m_times_counted((limit + chunk - 1) / chunk, 0)
    {
    }

    // Hands out the next chunk [from, to); false when the range is used up.
    bool take(std::uint32_t& from, std::uint32_t& to)
    {
        torqa::mutex::holder h(m_mutex);
        if (m_next >= limit) {
            return false;
        }
        from = m_next;
        to = limit - m_next < chunk ? limit : m_next + chunk;
        m_next = to;
        return true;
    }

    // Adds the count of the chunk that starts at `from`.
    void add(std::uint32_t from, std::uint32_t primes)
    {
        torqa::mutex::holder h(m_mutex);
        m_total += primes;
        ++m_times_counted[from / chunk];
    }

    std::uint32_t total()
    {
        torqa::mutex::holder h(m_mutex);
        return m_total;
    }
    // How often each chunk was added.
    std::vector<std::uint32_t> times_counted()
    {
        torqa::mutex::holder h(m_mutex);
        return m_times_counted;
    }

private:
    torqa::mutex m_mutex;
    std::uint32_t m_next;
    std::uint32_t m_total;
    std::vector<std::uint32_t> m_times_counted;
};

struct worker {
    prime_count* work;

    void operator()() const
    {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        while (work->take(from, to)) {
            work->add(from, count_primes(from, to));
        }
    }
};

} // namespace

int main()
{
    example::verdict verdict("prime_pool");
    const std::uint32_t chunks = (limit + chunk - 1) / chunk;
    std::printf("prime_pool: %d workers count the primes below %u in %u chunks of %u\n", workers, unsigned(limit),
                unsigned(chunks), unsigned(chunk));

    prime_count work;
    torqa::thread_group pool;
    for (int i = 0; i < workers; ++i) {
        pool.create_thread(worker{&work});
    }
    pool.join_all();

    const std::vector<std::uint32_t> times = work.times_counted();
    const bool each_once = std::all_of(times.begin(), times.end(), [](std::uint32_t n) { return n == 1; });
    std::printf("prime_pool: the pool counted %u primes\n", unsigned(work.total()));
    const std::uint32_t serial = count_primes(0, limit);
    std::printf("prime_pool: the serial count is %u\n", unsigned(serial));
    verdict.check(work.total() == serial, "the pool's count equals the serial count");
    verdict.check(each_once, "every chunk was counted exactly once");
    return verdict.exit_code();
}

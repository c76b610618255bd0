/*
 * Times workloads on several threads at once and supplies the events, deadlines and processor
 * pinning around them. contended_runs does the timing: it holds its workers at one event, releases
 * them together and measures up to the last finish. contended_increments and bounded_queue_run
 * hand it their loops and check the totals afterwards, so a failed check throws instead of
 * returning a time.
 */
#include "cases.hpp"

#include <algorithm>
#include <memory>

namespace torqa_bench {

event::event(bool manual_reset)
    : m_handle(CreateEventA(nullptr, manual_reset, FALSE, nullptr))
{
    if (m_handle == nullptr) {
        throw std::runtime_error("cannot create an event");
    }
}

event::~event()
{
    CloseHandle(m_handle);
}

void event::set() const
{
    SetEvent(m_handle);
}

void event::wait(DWORD ms) const
{
    if (WaitForSingleObject(m_handle, ms) != WAIT_OBJECT_0) {
        throw std::runtime_error("a benchmark step did not finish in time");
    }
}

// Both functions run on the same thread, as locks with an owner require, and the constructor
// returns only once lock() has. The thread uses both events at once, so they must be declared
// before m_thread.
held_elsewhere::held_elsewhere(std::function<void()> lock, std::function<void()> unlock)
    : m_thread([this, lock = std::move(lock), unlock = std::move(unlock)] {
        lock();
        m_held.set();
        m_release.wait();
        unlock();
    })
{
    m_held.wait();
}

held_elsewhere::~held_elsewhere()
{
    m_release.set();
    m_thread.join();
}

torqa::xtime deadline_in(unsigned ms)
{
    torqa::xtime t;
    torqa::xtime_get(&t, torqa::TIME_UTC);
    // At 700000000 ns, 1500 ms more makes 2200000000: two seconds carry over and 200000000 ns
    // stay.
    const std::int64_t ns = std::int64_t(t.nanoseconds) + std::int64_t(ms) * 1000000;
    t.seconds += ns / 1000000000;
    t.nanoseconds = std::int32_t(ns % 1000000000);
    return t;
}

double contended_runs(unsigned threads, std::uint32_t n,
                      const std::function<void(unsigned thread, std::uint32_t share)>& run)
{
    // threads must not be 0. Ten operations on four threads give shares of 2, so 8 run and the
    // elapsed time is scaled by 10/8.
    const std::uint32_t share = std::max<std::uint32_t>(1, n / threads);
    // Manual reset, so one set() lets every worker through.
    event go(true);
    std::vector<double> finished(threads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            go.wait();
            run(t, share);
            finished[t] = seconds_now();
        });
    }
    // Every worker is started and at its wait before the clock starts.
    while (ready.load() != threads) {
        Sleep(0);
    }
    const double start = seconds_now();
    go.set();
    for (std::thread& w : workers) {
        w.join();
    }
    const double elapsed = *std::max_element(finished.begin(), finished.end()) - start;
    return elapsed * double(n) / double(share * threads);
}

double contended_increments(unsigned threads, std::uint32_t n,
                            const std::function<void(std::uint32_t& counter)>& locked_increment)
{
    std::uint32_t counter = 0;
    const double seconds = contended_runs(threads, n, [&](unsigned, std::uint32_t share) {
        for (std::uint32_t i = 0; i < share; ++i) {
            locked_increment(counter);
        }
    });
    // Repeats the share computed in contended_runs and must change with it.
    if (counter != std::max<std::uint32_t>(1, n / threads) * threads) {
        throw std::runtime_error("a contended counter lost increments: the lock does not exclude");
    }
    return seconds;
}

double bounded_queue_run(const std::function<void(std::uint32_t)>& put, const std::function<std::uint32_t()>& take)
{
    const unsigned each_side = 4;
    // The share is 200000 / 8 = 25000, so thread 0 puts 1 to 25000 and thread 3 puts 75001 to
    // 100000. This must stay a multiple of each_side, or the sum check fails.
    const std::uint32_t items = 100000;
    std::atomic<std::uint64_t> taken_sum{0};
    // Threads 0 to 3 produce, 4 to 7 consume; each side moves all the items.
    const double seconds = contended_runs(2 * each_side, 2 * items, [&](unsigned thread, std::uint32_t share) {
        if (thread < each_side) {
            for (std::uint32_t i = 0; i < share; ++i) {
                put(thread * share + i + 1);
            }
            return;
        }
        std::uint64_t sum = 0;
        for (std::uint32_t i = 0; i < share; ++i) {
            sum += take();
        }
        taken_sum.fetch_add(sum);
    });
    if (taken_sum.load() != std::uint64_t(items) * (items + 1) / 2) {
        throw std::runtime_error("a bounded queue lost or doubled items");
    }
    return seconds / items;
}

bench_case bounded_queue_case(std::string section, std::string name, contender torqa, std::vector<contender> peers)
{
    bench_case c(std::move(section), std::move(name), std::move(torqa), std::move(peers));
    c.calibrated = false;
    c.rounds = 7;
    return c;
}

one_processor::one_processor()
{
    DWORD_PTR system = 0;
    // ANDing the mask with its two's complement negation keeps the lowest set bit: 12 becomes 4.
    // m_mask itself keeps the full mask for the destructor to restore.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &m_mask, &system) ||
        !SetProcessAffinityMask(GetCurrentProcess(), m_mask & (~m_mask + 1))) {
        throw std::runtime_error("cannot put the process on one processor");
    }
}

one_processor::~one_processor()
{
    SetProcessAffinityMask(GetCurrentProcess(), m_mask);
    Sleep(100);
}

} // namespace torqa_bench

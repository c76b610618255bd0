// The benchmark's cases, one registration function per family, and the
// plumbing they share.
#ifndef TORQA_BENCH_CASES_HPP
#define TORQA_BENCH_CASES_HPP

#include "harness.hpp"
#include "kernel_calls.hpp"

#include <torqa/xtime.hpp>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace torqa_bench {

void add_mutex_cases(std::vector<bench_case>& cases);
void add_contention_cases(std::vector<bench_case>& cases);
void add_condition_cases(std::vector<bench_case>& cases);
void add_thread_cases(std::vector<bench_case>& cases);
void add_once_cases(std::vector<bench_case>& cases);
void add_tss_cases(std::vector<bench_case>& cases);
void add_lateness_cases(std::vector<bench_case>& cases);
void add_chrono_cases(std::vector<bench_case>& cases);
void add_multilock_cases(std::vector<bench_case>& cases);
void add_std_cases(std::vector<bench_case>& cases);
void add_jthread_cases(std::vector<bench_case>& cases);
void add_sync_cases(std::vector<bench_case>& cases);
void add_channel_cases(std::vector<bench_case>& cases);
void add_task_cases(std::vector<bench_case>& cases, bool quick);
// torqa's operations whose imported calls are counted, per family.
void add_mutex_counts(std::vector<count_case>& counts);
void add_condition_counts(std::vector<count_case>& counts);
void add_thread_counts(std::vector<count_case>& counts);
void add_once_counts(std::vector<count_case>& counts);
void add_tss_counts(std::vector<count_case>& counts);
void add_sync_counts(std::vector<count_case>& counts);
void add_channel_counts(std::vector<count_case>& counts);
void add_task_counts(std::vector<count_case>& counts);

// A count case that runs `operation` n times between begin() and end().
template <class Operation>
count_case count_each(std::string name, unsigned operations, double design_low, double design_high, Operation operation)
{
    return {std::move(name), operations,
            [operation](count_window& window, unsigned n) mutable {
                window.begin();
                for (unsigned i = 0; i < n; ++i) {
                    operation();
                }
                window.end();
            },
            design_low, design_high};
}

// A Win32 event owned from construction to destruction.
class event {
public:
    explicit event(bool manual_reset);
    ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;
    void set() const;
    // Waits at most `ms` milliseconds; throws when the wait runs out, since
    // a benchmark step that hangs means the contender is broken.
    void wait(DWORD ms = 60000) const;
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Keeps a lock held by another thread for the lifetime of the object.
class held_elsewhere {
public:
    held_elsewhere(std::function<void()> lock, std::function<void()> unlock);
    ~held_elsewhere();
    held_elsewhere(const held_elsewhere&) = delete;
    held_elsewhere& operator=(const held_elsewhere&) = delete;

private:
    event m_held{true};
    event m_release{true};
    std::thread m_thread;
};

// try_lock and unlock of a free object of type L, one Lockable.
template <class L> sampler try_free()
{
    auto lock = std::make_shared<L>();
    return loop([lock] {
        if (lock->try_lock()) {
            lock->unlock();
        }
    });
}

// try_lock on an object that another thread holds for the whole sample.
template <class L> sampler try_held()
{
    return [](std::uint32_t n) {
        L lock;
        held_elsewhere other([&] { lock.lock(); }, [&] { lock.unlock(); });
        return loop([&] {
            if (lock.try_lock()) {
                throw std::runtime_error("try_lock took a held lock");
            }
        })(n);
    };
}

// `threads` threads share n operations: each runs `run` with its index and
// its share of them; the sample runs from the start signal to the last
// thread's end, scaled to n operations.
double contended_runs(unsigned threads, std::uint32_t n,
                      const std::function<void(unsigned thread, std::uint32_t share)>& run);

// `threads` threads share n increments of one counter, each through
// `locked_increment`; the sample runs from the start signal to the last
// thread's last increment. Throws when the counter comes out wrong.
double contended_increments(unsigned threads, std::uint32_t n,
                            const std::function<void(std::uint32_t& counter)>& locked_increment);

// The ring of a bounded queue of 64 slots; its users lock around it.
struct ring {
    static constexpr unsigned slots = 64;
    std::uint32_t values[slots] = {};
    unsigned head = 0;
    unsigned count = 0;
    bool full() const { return count == slots; }
    bool empty() const { return count == 0; }
    void push(std::uint32_t value) { values[(head + count++) % slots] = value; }
    std::uint32_t pop()
    {
        const std::uint32_t value = values[head];
        head = (head + 1) % slots;
        --count;
        return value;
    }
};

// A bounded queue as a user writes one, on a ring of 64 slots: 4 producers
// hand 100,000 items to 4 consumers through `put` and `take`. Returns the
// seconds per item from the start signal to the last item taken; throws
// when an item is lost or taken twice.
double bounded_queue_run(const std::function<void(std::uint32_t)>& put, const std::function<std::uint32_t()>& take);

// An uncalibrated case of bounded_queue_run samples, a few rounds each.
bench_case bounded_queue_case(std::string section, std::string name, contender torqa, std::vector<contender> peers);

// Runs its scope with the process on one processor, the first of those it
// may use, and gives the process its processors back at the end, then waits
// until torqa's spins have read the mask again (they keep a reading for
// some 50 ms), so that the next case does not spin as on one processor.
class one_processor {
public:
    one_processor();
    ~one_processor();
    one_processor(const one_processor&) = delete;
    one_processor& operator=(const one_processor&) = delete;

private:
    DWORD_PTR m_mask = 0;
};

// The time point `ms` milliseconds from now on torqa's clock.
torqa::xtime deadline_in(unsigned ms);

// Keeps the compiler from dropping or merging what the benchmark reads.
template <class T> inline void keep(const T& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

} // namespace torqa_bench

#endif

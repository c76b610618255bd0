// Mutexes: uncontended lock and unlock through a holder for the six kinds,
// try-lock on a free and on a held mutex, timed lock with a deadline that has
// passed, each next to the OS object the kind is built on and to the peers.
#include "cases.hpp"
#include "peers.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace torqa_bench {
namespace {

const char* const on_section = "holder over its critical section, within 5%";
const char* const on_kernel_mutex = "holder over its kernel mutex, within 5%";

// A peer that locks and unlocks an object of type L through std::lock_guard
// (or directly, for the raw objects, which have no holder of their own).
template <class L> sampler guarded()
{
    auto lock = std::make_shared<L>();
    return loop([lock] { std::lock_guard<L> hold(*lock); });
}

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

std::chrono::system_clock::time_point past()
{
    return std::chrono::system_clock::now() - std::chrono::seconds(1);
}

template <class L> sampler until_past_free()
{
    auto lock = std::make_shared<L>();
    const auto deadline = past();
    return loop([lock, deadline] {
        if (lock->try_lock_until(deadline)) {
            lock->unlock();
        }
    });
}

template <class L> sampler until_past_held()
{
    return [](std::uint32_t n) {
        L lock;
        const auto deadline = past();
        held_elsewhere other([&] { lock.lock(); }, [&] { lock.unlock(); });
        return loop([&] {
            if (lock.try_lock_until(deadline)) {
                throw std::runtime_error("try_lock_until took a held lock");
            }
        })(n);
    };
}

} // namespace

void add_mutex_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Mutexes, uncontended";
    cases.push_back({section,
                     "mutex: lock and unlock through a holder",
                     {"torqa::mutex", {}},
                     {contender("critical section", guarded<critical_section>(), 1.05, on_section),
                      contender("std::mutex", guarded<std::mutex>()), contender("SRWLOCK", guarded<srw_lock>())}});
    cases.push_back({section,
                     "try_mutex: lock and unlock through a holder",
                     {"torqa::try_mutex", {}},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", guarded<std::mutex>())}});
    cases.push_back({section,
                     "timed_mutex: lock and unlock through a holder",
                     {"torqa::timed_mutex", {}},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::timed_mutex", guarded<std::timed_mutex>())}});
    cases.push_back({section,
                     "recursive_mutex: lock and unlock through a holder",
                     {"torqa::recursive_mutex", {}},
                     {contender("critical section", guarded<critical_section>(), 1.05, on_section),
                      contender("std::recursive_mutex", guarded<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_try_mutex: lock and unlock through a holder",
                     {"torqa::recursive_try_mutex", {}},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", guarded<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: lock and unlock through a holder",
                     {"torqa::recursive_timed_mutex", {}},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_timed_mutex", guarded<std::recursive_timed_mutex>())}});

    cases.push_back({section,
                     "try_mutex: try-lock of a free mutex, then unlock",
                     {"torqa::try_mutex", {}},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", try_free<std::mutex>()), contender("SRWLOCK", try_free<srw_lock>()),
                      contender("critical section", try_free<critical_section>())}});
    cases.push_back({section,
                     "try_mutex: try-lock of a mutex held by another thread",
                     {"torqa::try_mutex", {}},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", try_held<std::mutex>()), contender("SRWLOCK", try_held<srw_lock>()),
                      contender("critical section", try_held<critical_section>())}});
    cases.push_back({section,
                     "recursive_try_mutex: try-lock of a free mutex, then unlock",
                     {"torqa::recursive_try_mutex", {}},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", try_free<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_try_mutex: try-lock of a mutex held by another thread",
                     {"torqa::recursive_try_mutex", {}},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", try_held<std::recursive_mutex>())}});

    cases.push_back({section,
                     "timed_mutex: timed lock with a past deadline, free mutex",
                     {"torqa::timed_mutex", {}},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>()),
                      contender("std::timed_mutex", until_past_free<std::timed_mutex>())}});
    cases.push_back({section,
                     "timed_mutex: timed lock with a past deadline, held by another thread",
                     {"torqa::timed_mutex", {}},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>()),
                      contender("std::timed_mutex", until_past_held<std::timed_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: timed lock with a past deadline, free mutex",
                     {"torqa::recursive_timed_mutex", {}},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>()),
                      contender("std::recursive_timed_mutex", until_past_free<std::recursive_timed_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: timed lock with a past deadline, held by another thread",
                     {"torqa::recursive_timed_mutex", {}},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>()),
                      contender("std::recursive_timed_mutex", until_past_held<std::recursive_timed_mutex>())}});
}

void add_contention_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Mutexes, a shared counter under contention (time per increment)";
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        auto increments = [threads](auto make_lock) -> sampler {
            return [threads, make_lock](std::uint32_t n) {
                auto lock = make_lock();
                return contended_increments(threads, n, [&](std::uint32_t& counter) {
                    std::lock_guard<std::remove_reference_t<decltype(*lock)>> hold(*lock);
                    ++counter;
                });
            };
        };
        const std::string count = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        bench_case plain{
            section,
            "mutex, " + count,
            {"torqa::mutex", {}},
            {contender("critical section", increments([] { return std::make_unique<critical_section>(); })),
             contender("std::mutex", increments([] { return std::make_unique<std::mutex>(); })),
             contender("SRWLOCK", increments([] { return std::make_unique<srw_lock>(); }))}};
        plain.chart = "contention";
        plain.chart_x = threads;
        cases.push_back(plain);
        bench_case timed{
            section,
            "timed_mutex, " + count,
            {"torqa::timed_mutex", {}},
            {contender("kernel mutex", increments([] { return std::make_unique<kernel_mutex>(); })),
             contender("std::timed_mutex", increments([] { return std::make_unique<std::timed_mutex>(); }))}};
        timed.chart = "contention";
        timed.chart_x = threads;
        cases.push_back(timed);
    }
}

} // namespace torqa_bench

// Threads and thread groups started and joined in bursts. Each thread stores
// values in slots, replaces and takes some back, and registers exit hooks;
// once the burst is joined, every value has been cleaned up exactly once, on
// its own thread, and every hook has run exactly once.
#include "harness.hpp"

#include <torqa/exit_hooks.hpp>
#include <torqa/thread.hpp>
#include <torqa/tss.hpp>

#include <windows.h>

#include <list>
#include <memory>
#include <vector>

namespace soak {
namespace {

struct tracked {
    enum state_type { unused, stored, cleaned };
    std::atomic<int> state{unused};
    DWORD owner = 0;
};

workload* current = nullptr; // the threads workload, for the cleanups' and hooks' checks

void clean_up(tracked* value)
{
    check(value->owner == GetCurrentThreadId(), *current, "a slot value was cleaned up on another thread");
    check(value->state.exchange(tracked::cleaned) == tracked::stored, *current,
          "a slot value was cleaned up twice, or without having been stored");
}

using slot_type = torqa::thread_slot<tracked, &clean_up>;

// Slots that live for the whole run, beside one made afresh for each burst,
// whose index the OS hands out again and again.
slot_type lasting_slots[2];

std::atomic<std::uint64_t> hooks_registered{0};
std::atomic<std::uint64_t> hooks_run{0};

void count_hook()
{
    hooks_run.fetch_add(1);
}

constexpr std::uint32_t max_values_per_thread = 6;
constexpr std::uint32_t max_threads = 8;

class burst {
public:
    burst(workload& w, rng& r)
        : m_workload(w)
        , m_threads(r.between(1, max_threads))
        , m_pool(new tracked[2 * max_threads * max_values_per_thread])
    {
    }

    void run(rng& r, std::uint64_t round_seed)
    {
        hooks_registered.store(0);
        hooks_run.store(0);
        if (r.one_in(2)) {
            torqa::thread_group group;
            for (std::uint32_t i = 0; i < m_threads; ++i) {
                group.create_thread([this, i, round_seed] { body(rng(stream_seed(round_seed, 1, i)), true); });
            }
            group.join_all();
        } else {
            std::list<torqa::thread> threads;
            for (std::uint32_t i = 0; i < m_threads; ++i) {
                threads.emplace_back([this, i, round_seed] { body(rng(stream_seed(round_seed, 1, i)), true); });
            }
            for (torqa::thread& t : threads) {
                t.join();
            }
        }
        check(hooks_run.load() == hooks_registered.load(), m_workload,
              "exit hooks of joined threads did not run exactly once");
        const std::uint32_t used = m_used.load();
        for (std::uint32_t i = 0; i < used; ++i) {
            check(m_pool[i].state.load() == tracked::cleaned, m_workload,
                  "a slot value was not cleaned up by the time its thread was joined");
        }
    }

    std::uint32_t started() const { return m_started.load(); }

private:
    tracked* fresh_value()
    {
        tracked* const value = &m_pool[m_used.fetch_add(1)];
        value->owner = GetCurrentThreadId();
        value->state.store(tracked::stored);
        return value;
    }

    void register_hook()
    {
        hooks_registered.fetch_add(1);
        check(on_thread_exit(&count_hook) == 0, m_workload, "on_thread_exit failed");
    }

    // One thread's work; a thread of the burst may start one child that
    // does the same, and joins it.
    void body(rng r, bool may_start_child)
    {
        m_started.fetch_add(1);
        slot_type* const slots[] = {&lasting_slots[0], &lasting_slots[1], &m_slot};
        tracked* mine[3] = {nullptr, nullptr, nullptr};
        std::unique_ptr<torqa::thread> child;
        if (may_start_child && r.one_in(4)) {
            const std::uint64_t child_seed = r.next();
            child = std::make_unique<torqa::thread>([this, child_seed] { body(rng(child_seed), false); });
        }
        const std::uint32_t steps = r.between(1, max_values_per_thread);
        for (std::uint32_t step = 0; step < steps; ++step) {
            const std::uint32_t s = r.below(3);
            check(slots[s]->get() == mine[s], m_workload, "a slot holds what its thread did not store");
            switch (r.below(4)) {
            case 0:
                register_hook();
                break;
            case 1:
                if (tracked* const value = slots[s]->release()) {
                    clean_up(value);
                }
                mine[s] = nullptr;
                break;
            default:
                mine[s] = fresh_value();
                slots[s]->reset(mine[s]);
                break;
            }
        }
        if (child) {
            child->join();
        }
    }

    workload& m_workload;
    const std::uint32_t m_threads;
    std::unique_ptr<tracked[]> m_pool; // a child may take a thread's share
    std::atomic<std::uint32_t> m_used{0};
    std::atomic<std::uint32_t> m_started{0};
    slot_type m_slot;
};

} // namespace

void threads_round(workload& self, std::uint64_t round_seed)
{
    current = &self;
    rng r(round_seed);
    burst b(self, r);
    b.run(r, round_seed);
    self.ops.fetch_add(b.started(), std::memory_order_relaxed);
}

} // namespace soak

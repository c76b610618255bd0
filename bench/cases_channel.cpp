// Channels: 4 producers and 4 consumers through a capacity of 64, a
// hand-off between one producer and one consumer through a capacity of 1,
// and a push and pop on one thread; each next to the queue a user would
// write on std::mutex and two std::condition_variables, and on SRWLOCK and
// two CONDITION_VARIABLEs.
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/channel.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace torqa_bench {
namespace {

using value = std::uint32_t;

const char* const goal_peer = "no slower than the peer";

struct torqa_queue {
    explicit torqa_queue(std::size_t capacity)
        : c(capacity)
    {
    }
    void push(value v) { c.push(v); }
    value pop() { return *c.pop(); }
    torqa::channel<value> c;
};

// The bounded queue on the standard's mutex and conditions, notifying after
// the unlock, the faster form for these peers.
struct std_queue {
    explicit std_queue(std::size_t capacity_)
        : capacity(capacity_)
    {
    }
    void push(value v)
    {
        std::unique_lock<std::mutex> hold(m);
        room.wait(hold, [this] { return items.size() < capacity; });
        items.push_back(v);
        hold.unlock();
        ready.notify_one();
    }
    value pop()
    {
        std::unique_lock<std::mutex> hold(m);
        ready.wait(hold, [this] { return !items.empty(); });
        const value v = items.front();
        items.pop_front();
        hold.unlock();
        room.notify_one();
        return v;
    }
    std::mutex m;
    std::condition_variable room;
    std::condition_variable ready;
    std::deque<value> items;
    const std::size_t capacity;
};

// The same queue on SRWLOCK and the OS's condition variables.
struct srw_queue {
    explicit srw_queue(std::size_t capacity_)
        : capacity(capacity_)
    {
    }
    void push(value v)
    {
        m.lock();
        while (items.size() >= capacity) {
            SleepConditionVariableSRW(&room, m.get(), INFINITE, 0);
        }
        items.push_back(v);
        m.unlock();
        WakeConditionVariable(&ready);
    }
    value pop()
    {
        m.lock();
        while (items.empty()) {
            SleepConditionVariableSRW(&ready, m.get(), INFINITE, 0);
        }
        const value v = items.front();
        items.pop_front();
        m.unlock();
        WakeConditionVariable(&room);
        return v;
    }
    srw_lock m;
    CONDITION_VARIABLE room = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
    std::deque<value> items;
    const std::size_t capacity;
};

// The share of n items of party `i` of `parties`.
std::uint32_t share(std::uint32_t n, unsigned parties, unsigned i)
{
    return n / parties + (i < n % parties ? 1 : 0);
}

// n items from `producers` threads to `consumers` threads through a queue
// of `capacity`; time per item, from the start signal until the last
// consumer has its last item. Throws when the items taken do not add up.
template <class Queue> sampler flow(unsigned producers, unsigned consumers, std::size_t capacity)
{
    return [=](std::uint32_t n) {
        Queue q(capacity);
        event go(true);
        std::atomic<unsigned> ready{0};
        std::atomic<std::uint64_t> total{0};
        std::vector<double> finished(consumers);
        std::vector<std::thread> threads;
        for (unsigned p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                ready.fetch_add(1);
                go.wait();
                for (std::uint32_t i = share(n, producers, p); i > 0; --i) {
                    q.push(i);
                }
            });
        }
        for (unsigned k = 0; k < consumers; ++k) {
            threads.emplace_back([&, k] {
                ready.fetch_add(1);
                go.wait();
                std::uint64_t sum = 0;
                for (std::uint32_t i = share(n, consumers, k); i > 0; --i) {
                    sum += q.pop();
                }
                total.fetch_add(sum);
                finished[k] = seconds_now();
            });
        }
        while (ready.load() != producers + consumers) {
            Sleep(0);
        }
        const double start = seconds_now();
        go.set();
        for (std::thread& t : threads) {
            t.join();
        }
        std::uint64_t expected = 0;
        for (unsigned p = 0; p < producers; ++p) {
            const std::uint64_t items = share(n, producers, p);
            expected += items * (items + 1) / 2;
        }
        if (total.load() != expected) {
            throw std::runtime_error("a queue lost or doubled items");
        }
        return *std::max_element(finished.begin(), finished.end()) - start;
    };
}

template <class Queue> sampler one_thread()
{
    auto q = std::make_shared<Queue>(64);
    return loop([q] {
        q->push(1);
        keep(q->pop());
    });
}

} // namespace

void add_channel_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Channels";
    const struct {
        const char* name;
        unsigned producers;
        unsigned consumers;
        std::size_t capacity;
    } flows[] = {
        {"channel: 4 producers and 4 consumers, capacity 64 (time per item)", 4, 4, 64},
        {"channel: one producer and one consumer, capacity 1, a hand-off (time per item)", 1, 1, 1},
    };
    for (const auto& f : flows) {
        cases.push_back({section,
                         f.name,
                         {"torqa::channel", flow<torqa_queue>(f.producers, f.consumers, f.capacity)},
                         {contender("std::mutex, two std::condition_variables",
                                    flow<std_queue>(f.producers, f.consumers, f.capacity), 1.0, goal_peer),
                          contender("SRWLOCK, two CONDITION_VARIABLEs",
                                    flow<srw_queue>(f.producers, f.consumers, f.capacity), 1.0, goal_peer)}});
    }
    cases.push_back({section,
                     "channel: push and pop on one thread, uncontended",
                     {"torqa::channel", one_thread<torqa_queue>()},
                     {contender("std::mutex, two std::condition_variables", one_thread<std_queue>(), 1.0, goal_peer),
                      contender("SRWLOCK, two CONDITION_VARIABLEs", one_thread<srw_queue>())}});
}

void add_channel_counts(std::vector<count_case>& counts)
{
    // Per item: a kernel call only where a producer or consumer must sleep
    // on a condition or on the mutex; the threads' start and join are
    // counted too.
    counts.push_back({"channel: 4 producers and 4 consumers, capacity 64, per item", 100000,
                      [](count_window& window, unsigned n) {
                          window.begin();
                          flow<torqa_queue>(4, 4, 64)(n);
                          window.end();
                      },
                      0, -1});
    static torqa::channel<value> c(64);
    static const torqa::stop_source live;
    counts.push_back(count_each("channel: push and pop on one thread, uncontended", 200, 0, 0, [] {
        c.push(1);
        keep(c.pop());
    }));
    counts.push_back(count_each("channel: push_for and pop with a token, with room and an item", 200, 0, 0, [] {
        c.push_for(1, std::chrono::seconds(1));
        keep(c.pop(live.get_token()));
    }));
}

} // namespace torqa_bench

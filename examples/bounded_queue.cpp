// A bounded queue between producer and consumer threads, on one mutex and two
// conditions: producers wait while it is full, consumers while it is empty.
// Every wait has an absolute deadline, and a consumer gives up when its
// deadline passes with no item.
#include "common.hpp"

#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/thread.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

enum class pop_result { item, closed, timed_out };

class bounded_queue {
public:
    explicit bounded_queue(std::size_t capacity)
        : m_capacity(capacity)
        , m_high_water(0)
        , m_closed(false)
    {
    }

    // Appends `value` once there is room; false if the queue stays full
    // until `deadline`.
    bool push(int value, example::time_point deadline)
    {
        torqa::mutex::holder h(m_mutex);
        if (!m_not_full.wait_until(h, deadline, [this] { return m_items.size() < m_capacity; })) {
            return false;
        }
        m_items.push_back(value);
        if (m_items.size() > m_high_water) {
            m_high_water = m_items.size();
        }
        m_not_empty.notify_one();
        return true;
    }

    // No more pushes: consumers take what is left, then learn that it is
    // closed.
    void close()
    {
        torqa::mutex::holder h(m_mutex);
        m_closed = true;
        m_not_empty.notify_all();
    }

    // Takes the oldest item, waiting for one until `deadline` at the latest.
    pop_result pop(int& value, example::time_point deadline)
    {
        torqa::mutex::holder h(m_mutex);
        if (!m_not_empty.wait_until(h, deadline, [this] { return !m_items.empty() || m_closed; })) {
            return pop_result::timed_out;
        }
        if (m_items.empty()) {
            return pop_result::closed;
        }
        value = m_items.front();
        m_items.pop_front();
        m_not_full.notify_one();
        return pop_result::item;
    }

    // The most items the queue has held at once.
    std::size_t high_water()
    {
        torqa::mutex::holder h(m_mutex);
        return m_high_water;
    }

private:
    torqa::mutex m_mutex;
    torqa::condition m_not_full;
    torqa::condition m_not_empty;
    std::deque<int> m_items;
    const std::size_t m_capacity;
    std::size_t m_high_water;
    bool m_closed;
};

constexpr std::size_t capacity = 4;
constexpr int producers = 2;
constexpr int items_each = 400;
constexpr int consumers = 2;
// Bounds each wait of the busy phase: reaching it means something is stuck.
constexpr std::chrono::seconds stuck(10);

// Producer p pushes p * items_each + 1 up to (p + 1) * items_each, in order.
struct producer {
    bounded_queue* queue;
    int index;
    bool* all_pushed;

    void operator()() const
    {
        for (int i = 1; i <= items_each; ++i) {
            if (!queue->push(index * items_each + i, example::clock::now() + stuck)) {
                return;
            }
        }
        *all_pushed = true;
    }
};

// What one consumer took: how often it saw each value, and whether every
// producer's values reached it in the order they were pushed.
struct tally {
    std::vector<int> seen = std::vector<int>(producers * items_each + 1, 0);
    bool in_order = true;
    pop_result ended = pop_result::item;
};

struct consumer {
    bounded_queue* queue;
    tally* out;

    void operator()() const
    {
        std::vector<int> last(producers, 0);
        int value = 0;
        while ((out->ended = queue->pop(value, example::clock::now() + stuck)) == pop_result::item) {
            ++out->seen[value];
            const int from = (value - 1) / items_each;
            out->in_order = out->in_order && value > last[from];
            last[from] = value;
        }
    }
};

} // namespace

int main()
{
    example::verdict verdict("bounded_queue");
    std::printf("bounded_queue: %d producers push %d numbers each through a queue of %u slots to %d consumers\n",
                producers, items_each, unsigned(capacity), consumers);

    bounded_queue queue(capacity);
    std::vector<tally> tallies(consumers);
    bool all_pushed[producers] = {};
    {
        torqa::thread_group group;
        std::vector<torqa::thread*> producing;
        for (int c = 0; c < consumers; ++c) {
            group.create_thread(consumer{&queue, &tallies[c]});
        }
        for (int p = 0; p < producers; ++p) {
            producing.push_back(group.create_thread(producer{&queue, p, &all_pushed[p]}));
        }
        for (torqa::thread* t : producing) {
            t->join();
        }
        std::puts("bounded_queue: producers done; closing the queue");
        queue.close();
        group.join_all();
    }

    int taken = 0;
    bool exactly_once = true;
    bool in_order = true;
    bool closed = true;
    for (int value = 1; value <= producers * items_each; ++value) {
        int count = 0;
        for (const tally& t : tallies) {
            count += t.seen[value];
        }
        taken += count;
        exactly_once = exactly_once && count == 1;
    }
    for (const tally& t : tallies) {
        in_order = in_order && t.in_order;
        closed = closed && t.ended == pop_result::closed;
    }
    std::printf("bounded_queue: consumers took %d items; the queue held at most %u at once\n", taken,
                unsigned(queue.high_water()));
    verdict.check(std::all_of(all_pushed, all_pushed + producers, [](bool b) { return b; }),
                  "every producer pushed all its numbers");
    verdict.check(exactly_once, "every number was taken exactly once");
    verdict.check(in_order, "each consumer saw every producer's numbers in the order pushed");
    verdict.check(queue.high_water() <= capacity, "the queue never held more than its slots");
    verdict.check(closed, "every consumer stopped because the queue was closed, not at a deadline");

    std::puts("bounded_queue: a late consumer waits on an empty open queue until 300 ms from now");
    bounded_queue quiet(capacity);
    const example::time_point deadline = example::clock::now() + std::chrono::milliseconds(300);
    pop_result late = pop_result::item;
    bool gave_up_in_time = false;
    // A lone thread from a lambda, joined by hand.
    torqa::thread late_consumer([&] {
        int value = 0;
        late = quiet.pop(value, deadline);
        gave_up_in_time = example::clock::now() >= deadline;
    });
    late_consumer.join();
    verdict.check(late == pop_result::timed_out, "it gave up with no item");
    verdict.check(gave_up_in_time, "it gave up no earlier than its deadline");
    return verdict.exit_code();
}

// A bounded queue between producer and consumer threads: a torqa::channel of
// four slots. Producers block while it is full, consumers while it is empty;
// every wait has a deadline, the producers' end is a close() that the
// consumers drain, and a push refused by the closed channel leaves the item
// with its producer.
#include "common.hpp"

#include <torqa/channel.hpp>
#include <torqa/thread.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t capacity = 4;
constexpr int producers = 2;
constexpr int items_each = 400;
constexpr int consumers = 2;
// Bounds each wait of the busy phase: reaching it means something is stuck.
constexpr std::chrono::seconds stuck(10);

// Producer p pushes p * items_each + 1 up to (p + 1) * items_each, in order.
struct producer {
    torqa::channel<int>* queue;
    int index;
    bool* all_pushed;

    void operator()() const
    {
        for (int i = 1; i <= items_each; ++i) {
            if (!queue->push_for(index * items_each + i, stuck)) {
                return;
            }
        }
        *all_pushed = true;
    }
};

// What one consumer took: how often it saw each value, whether every
// producer's values reached it in the order they were pushed, and whether it
// stopped because the queue was closed rather than at a deadline.
struct tally {
    std::vector<int> seen = std::vector<int>(producers * items_each + 1, 0);
    bool in_order = true;
    bool ended_by_close = false;
};

struct consumer {
    torqa::channel<int>* queue;
    tally* out;

    void operator()() const
    {
        std::vector<int> last(producers, 0);
        while (const std::optional<int> value = queue->pop_for(stuck)) {
            ++out->seen[*value];
            const int from = (*value - 1) / items_each;
            out->in_order = out->in_order && *value > last[from];
            last[from] = *value;
        }
        out->ended_by_close = queue->closed();
    }
};

} // namespace

int main()
{
    example::verdict verdict("bounded_queue");
    std::printf("bounded_queue: %d producers push %d numbers each through a channel of %u slots to %d consumers\n",
                producers, items_each, unsigned(capacity), consumers);

    torqa::channel<int> queue(capacity);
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
        std::puts("bounded_queue: producers done; closing the channel");
        queue.close();
        group.join_all();
    }

    int taken = 0;
    bool exactly_once = true;
    for (int value = 1; value <= producers * items_each; ++value) {
        int count = 0;
        for (const tally& t : tallies) {
            count += t.seen[value];
        }
        taken += count;
        exactly_once = exactly_once && count == 1;
    }
    const auto all = [&](bool tally::*flag) {
        return std::all_of(tallies.begin(), tallies.end(), [flag](const tally& t) { return t.*flag; });
    };
    std::printf("bounded_queue: consumers took %d items\n", taken);
    verdict.check(std::all_of(all_pushed, all_pushed + producers, [](bool b) { return b; }),
                  "every producer pushed all its numbers");
    verdict.check(exactly_once, "every number was taken exactly once");
    verdict.check(all(&tally::in_order), "each consumer saw every producer's numbers in the order pushed");
    verdict.check(all(&tally::ended_by_close), "every consumer stopped because the channel was closed");

    torqa::channel<std::string> notes(1);
    notes.close();
    std::string late_note = "too late";
    verdict.check(!notes.try_push(std::move(late_note)) && late_note == "too late",
                  "a closed channel refused a push, and the producer still has its item");

    std::puts("bounded_queue: a late consumer waits on an empty open channel until 300 ms from now");
    torqa::channel<int> quiet(capacity);
    const example::time_point deadline = example::clock::now() + std::chrono::milliseconds(300);
    std::optional<int> late;
    bool gave_up_in_time = false;
    // A lone thread from a lambda, joined by hand.
    torqa::thread late_consumer([&] {
        late = quiet.pop_until(deadline);
        gave_up_in_time = example::clock::now() >= deadline;
    });
    late_consumer.join();
    verdict.check(!late && !quiet.closed(), "it gave up with no item, the channel still open");
    verdict.check(gave_up_in_time, "it gave up no earlier than its deadline");
    return verdict.exit_code();
}

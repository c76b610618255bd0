// Workers released together all need a catalogue that is built lazily, once,
// with call_once: the first to ask builds it, the others wait for it. They
// then book deliveries into an inventory guarded by a recursive timed mutex:
// a delivery goes in as one step whose single-item updates re-enter the
// hold. An auditor takes snapshots without queueing behind the workers: it
// tries the lock, backs off a little longer after each failed try, and
// finally waits for it until a deadline.
#include "common.hpp"

#include <torqa/condition.hpp>
#include <torqa/mutex.hpp>
#include <torqa/once.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int workers = 8;
constexpr int deliveries_each = 40;
constexpr int lines_per_delivery = 5;
// Quantities 1 to lines_per_delivery: every delivery brings this many units.
constexpr int units_per_delivery = lines_per_delivery * (lines_per_delivery + 1) / 2;
// Bounds every wait: reaching it means something is stuck.
constexpr std::chrono::seconds stuck(10);

const char* const catalogue_source[] = {"bolts", "nuts", "washers", "screws", "rivets", "pins", "hinges"};
constexpr std::size_t catalogue_size = sizeof(catalogue_source) / sizeof(catalogue_source[0]);

std::int32_t catalogue_flag = 0;
std::vector<std::string> catalogue_items;
std::atomic<int> catalogue_builds{0};
std::atomic<int> catalogue_requests{0};
int requests_while_building = 0;

void build_catalogue()
{
    ++catalogue_builds;
    // A slow load, so that the other workers ask for the catalogue meanwhile.
    torqa::thread::sleep_for(std::chrono::milliseconds(100));
    catalogue_items.assign(catalogue_source, catalogue_source + catalogue_size);
    requests_while_building = catalogue_requests.load();
}

const std::vector<std::string>& catalogue()
{
    ++catalogue_requests;
    torqa::call_once(&build_catalogue, catalogue_flag);
    return catalogue_items;
}

// Holds threads back until open() lets them all go at once.
class start_gate {
public:
    start_gate()
        : m_open(false)
    {
    }

    void open()
    {
        torqa::mutex::holder h(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

    // False if the gate is still shut at `deadline`.
    bool pass(example::time_point deadline)
    {
        torqa::mutex::holder h(m_mutex);
        return m_opened.wait_until(h, deadline, [this] { return m_open; });
    }

private:
    torqa::mutex m_mutex;
    torqa::condition m_opened;
    bool m_open;
};

struct line {
    std::size_t item;
    int quantity;
};

struct snapshot {
    int units;
    int deliveries;
};

class inventory {
public:
    explicit inventory(std::size_t items)
        : m_stock(items, 0)
        , m_units(0)
        , m_deliveries(0)
    {
    }

    void add(std::size_t item, int quantity)
    {
        torqa::recursive_timed_mutex::holder h(m_mutex);
        m_stock[item] += quantity;
        m_units += quantity;
    }

    // The whole delivery goes in under one hold, which add() re-enters for
    // each line: nobody sees half a delivery.
    void receive(const std::vector<line>& delivery)
    {
        torqa::recursive_timed_mutex::holder h(m_mutex);
        for (const line& l : delivery) {
            add(l.item, l.quantity);
        }
        ++m_deliveries;
    }

    snapshot read()
    {
        torqa::recursive_timed_mutex::holder h(m_mutex);
        return snapshot{m_units, m_deliveries};
    }

    std::vector<int> stock()
    {
        torqa::recursive_timed_mutex::holder h(m_mutex);
        return m_stock;
    }

    // A few tries that never block, sleeping 1, 2, 4... ms after each
    // failed one, then a wait until `deadline`. False if that fails too.
    bool audit(snapshot& out, int& backoffs, example::time_point deadline)
    {
        torqa::recursive_timed_mutex::holder h(m_mutex, false);
        for (int attempt = 0; attempt < 3 && !h.attempt(); ++attempt) {
            ++backoffs;
            torqa::thread::sleep_for(std::chrono::milliseconds(1 << attempt));
        }
        if (!h && !h.lock_until(deadline)) {
            return false;
        }
        out = read();
        return true;
    }

private:
    torqa::recursive_timed_mutex m_mutex;
    std::vector<int> m_stock;
    int m_units;
    int m_deliveries;
};

// Line i of delivery d from worker w: item (w + d + i) of the catalogue, i + 1
// units.
std::vector<line> delivery(int w, int d, std::size_t items)
{
    std::vector<line> lines;
    for (int i = 0; i < lines_per_delivery; ++i) {
        lines.push_back(line{std::size_t(w + d + i) % items, i + 1});
    }
    return lines;
}

struct worker {
    int index;
    start_gate* gate;
    inventory* stock;
    std::size_t* catalogue_seen;

    void operator()() const
    {
        if (!gate->pass(example::clock::now() + stuck)) {
            return;
        }
        *catalogue_seen = catalogue().size();
        if (*catalogue_seen != catalogue_size) {
            return;
        }
        for (int d = 0; d < deliveries_each; ++d) {
            stock->receive(delivery(index, d, catalogue_size));
        }
    }
};

struct audit_log {
    int snapshots = 0;
    int backoffs = 0;
    bool consistent = true;
    bool gave_up = false;
};

// Audits until it has seen every delivery, giving up at a deadline.
struct auditor {
    inventory* stock;
    audit_log* log;

    void operator()() const
    {
        const example::time_point give_up = example::clock::now() + stuck;
        snapshot s{0, 0};
        while (s.deliveries < workers * deliveries_each) {
            if (example::clock::now() >= give_up || !stock->audit(s, log->backoffs, give_up)) {
                log->gave_up = true;
                return;
            }
            ++log->snapshots;
            log->consistent = log->consistent && s.units == s.deliveries * units_per_delivery;
            torqa::thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

} // namespace

int main()
{
    example::verdict verdict("lazy_inventory");
    std::printf("lazy_inventory: %d workers, released together, each ask for the catalogue and book %d deliveries\n",
                workers, deliveries_each);

    start_gate gate;
    inventory stock(catalogue_size);
    std::vector<std::size_t> catalogue_seen(workers, 0);
    audit_log log;
    {
        torqa::thread_group group;
        for (int i = 0; i < workers; ++i) {
            group.create_thread(worker{i, &gate, &stock, &catalogue_seen[i]});
        }
        group.create_thread(auditor{&stock, &log});
        gate.open();
        group.join_all();
    }

    std::printf("lazy_inventory: the catalogue was built %d time(s); %d of %d workers had asked for it by then\n",
                catalogue_builds.load(), requests_while_building, workers);
    verdict.check(catalogue_builds.load() == 1, "the catalogue was built exactly once");
    verdict.check(
        std::all_of(catalogue_seen.begin(), catalogue_seen.end(), [](std::size_t n) { return n == catalogue_size; }),
        "every worker found the whole catalogue");

    std::vector<int> expected(catalogue_size, 0);
    for (int w = 0; w < workers; ++w) {
        for (int d = 0; d < deliveries_each; ++d) {
            for (const line& l : delivery(w, d, catalogue_size)) {
                expected[l.item] += l.quantity;
            }
        }
    }
    const snapshot final_count = stock.read();
    std::printf("lazy_inventory: %d deliveries booked, %d units in stock\n", final_count.deliveries, final_count.units);
    verdict.check(final_count.deliveries == workers * deliveries_each, "every delivery was booked");
    verdict.check(stock.stock() == expected, "each item's stock equals the sum of its delivered lines");

    std::printf("lazy_inventory: the auditor took %d snapshots and backed off %d times\n", log.snapshots, log.backoffs);
    verdict.check(!log.gave_up, "the auditor never gave up at its deadline");
    verdict.check(log.snapshots > 0 && log.consistent, "no snapshot saw half a delivery");
    return verdict.exit_code();
}

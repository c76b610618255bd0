// Producers and consumers through a bounded queue on every mutex kind, with a
// condition for each side: every item id is delivered exactly once.
#include "locking.hpp"

#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <deque>
#include <list>
#include <vector>

namespace soak {
namespace {

// Runs one round of producers and consumers over a queue guarded by the mutex kind M, then checks
// the tally. While workers live, the items, the seen marks and the delivered count are touched
// only under m_mutex. m_inside is entered after the mutex is taken and left before it is given up,
// also around waits. Producers wait on m_not_full and consumers on m_not_empty, each side waking
// the other.
template <class M> class bounded_queue {
public:
    // Members are initialised in the order they are declared, so the two factors of m_seen's size
    // must stay declared before it. That order is also the order of the draws from r, so moving a
    // field changes what a seed replays.
    bounded_queue(workload& w, rng& r)
        : m_workload(w)
        , m_inside(w)
        , m_capacity(r.between(1, 8))
        , m_producers(r.between(1, 4))
        , m_consumers(r.between(1, 4))
        , m_per_producer(r.between(50, 400))
        , m_seen(m_producers * m_per_producer, 0)
    {
    }

    void run(std::uint64_t round_seed)
    {
        std::list<torqa::thread> workers;
        for (std::uint32_t p = 0; p < m_producers; ++p) {
            workers.emplace_back([this, p, round_seed] { produce(p, rng(stream_seed(round_seed, 1, p))); });
        }
        // Stream 2 keeps consumer 0 from being seeded with the same numbers as producer 0, which
        // uses stream 1.
        for (std::uint32_t c = 0; c < m_consumers; ++c) {
            workers.emplace_back([this, c, round_seed] { consume(rng(stream_seed(round_seed, 2, c))); });
        }
        for (torqa::thread& t : workers) {
            t.join();
        }
        // No lock is needed from here on, as all workers have been joined.
        check(m_delivered == m_seen.size(), m_workload, "the consumers stopped before every item was delivered");
        for (unsigned char seen : m_seen) {
            check(seen == 1, m_workload, "an item was lost");
        }
        check(m_items.empty(), m_workload, "items were left in the queue");
    }

private:
    using holder = typename M::holder;

    void produce(std::uint32_t producer, rng r)
    {
        for (std::uint32_t k = 0; k < m_per_producer; ++k) {
            holder h(m_mutex, false);
            acquire<M>(h, r, m_workload);
            m_inside.enter();
            // Tested again after each wait, which may end by its deadline or after another
            // producer has taken the free place.
            while (m_items.size() == m_capacity) {
                wait_once(m_not_full, h, r, m_inside, m_workload, 10);
            }
            check(m_items.size() < m_capacity, m_workload, "the queue grew past its capacity");
            // Gives each producer its own range of ids: with 100 items each, item 5 of producer 2
            // is 205. The id is also its index in m_seen.
            m_items.push_back(producer * m_per_producer + k);
            // The notification goes out either with the mutex held or after it is released; a
            // waiting consumer must be woken in both cases.
            const bool outside = r.one_in(2);
            if (!outside) {
                notify(m_not_empty, r);
            }
            m_inside.leave();
            h.unlock();
            if (outside) {
                notify(m_not_empty, r);
            }
        }
    }

    void consume(rng r)
    {
        for (;;) {
            holder h(m_mutex, false);
            acquire<M>(h, r, m_workload);
            m_inside.enter();
            while (m_items.empty() && m_delivered < m_seen.size()) {
                wait_once(m_not_empty, h, r, m_inside, m_workload, 10);
            }
            // The loop above ended, so an empty queue means that everything has been delivered,
            // not that producers are slow.
            if (m_items.empty()) {
                m_inside.leave();
                return;
            }
            const std::uint32_t id = m_items.front();
            m_items.pop_front();
            check(m_seen[id] == 0, m_workload, "an item was delivered twice");
            m_seen[id] = 1;
            // The count rises under the mutex, so exactly one consumer sees it reach the total.
            const bool last = ++m_delivered == m_seen.size();
            m_inside.leave();
            h.unlock();
            notify(m_not_full, r);
            if (last) {
                m_not_empty.notify_all(); // the other consumers' way out
            }
            m_workload.ops.fetch_add(1, std::memory_order_relaxed);
        }
    }

    workload& m_workload;
    occupancy m_inside;
    const std::uint32_t m_capacity;
    const std::uint32_t m_producers;
    const std::uint32_t m_consumers;
    const std::uint32_t m_per_producer;
    M m_mutex;
    torqa::condition m_not_empty;
    torqa::condition m_not_full;
    std::deque<std::uint32_t> m_items;
    std::vector<unsigned char> m_seen;
    std::size_t m_delivered = 0;
};

} // namespace

void queue_round(workload& self, std::uint64_t round_seed)
{
    rng r(round_seed);
    // The kind is drawn first, then the constructor draws the queue's shape from the same r. The
    // lambda's argument carries only the mutex type.
    with_random_kind<torqa::mutex, torqa::try_mutex, torqa::timed_mutex, torqa::recursive_mutex,
                     torqa::recursive_try_mutex, torqa::recursive_timed_mutex>(
        r, [&](auto kind) { bounded_queue<typename decltype(kind)::type>(self, r).run(round_seed); });
}

} // namespace soak

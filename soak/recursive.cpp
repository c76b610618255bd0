// A token passed among threads that each hold a recursive mutex at a random
// depth across their condition waits. A wait must give up every level and
// bring every level back: a level too few lets another thread in while the
// levels are unwound (the occupancy check), a level too many keeps the others
// out for ever (the stall watchdog).
#include "locking.hpp"

#include <torqa/recursive_mutex.hpp>

#include <list>
#include <optional>
#include <vector>

namespace soak {
namespace {

constexpr std::uint32_t max_depth = 5;

template <class M> class token_ring {
public:
    token_ring(workload& w, rng& r)
        : m_workload(w)
        , m_inside(w)
        , m_turns(r.between(2, 4))
        , m_handoffs_wanted(r.between(50, 300))
    {
    }

    void run(std::uint64_t round_seed)
    {
        std::list<torqa::thread> workers;
        for (std::uint32_t i = 0; i < m_turns.size(); ++i) {
            workers.emplace_back([this, i, round_seed] { take_turns(i, rng(stream_seed(round_seed, 1, i))); });
        }
        for (torqa::thread& t : workers) {
            t.join();
        }
        check(m_handoffs == m_handoffs_wanted, m_workload, "the token ring ended early");
    }

private:
    using holder = typename M::holder;

    void take_turns(std::uint32_t me, rng r)
    {
        for (;;) {
            std::optional<holder> levels[max_depth];
            const std::uint32_t depth = r.between(1, max_depth);
            levels[0].emplace(m_mutex, false);
            acquire<M>(*levels[0], r, m_workload);
            m_inside.enter();
            for (std::uint32_t level = 1; level < depth; ++level) {
                levels[level].emplace(m_mutex, false);
                acquire_again<M>(*levels[level], r, m_workload);
            }
            while (m_turn != me && m_handoffs < m_handoffs_wanted) {
                wait_once(m_turns[me], *levels[r.below(depth)], r, m_inside, m_workload, 20);
            }
            const bool finished = m_handoffs == m_handoffs_wanted;
            if (!finished) {
                ++m_handoffs;
                m_turn = (me + r.between(1, std::uint32_t(m_turns.size()) - 1)) % m_turns.size();
                if (m_handoffs == m_handoffs_wanted) {
                    for (torqa::condition& c : m_turns) {
                        c.notify_all();
                    }
                } else {
                    notify(m_turns[m_turn], r);
                }
                m_workload.ops.fetch_add(1, std::memory_order_relaxed);
            }
            // Unwind innermost first, giving a wrongly admitted thread time
            // to show itself while the mutex must still be held.
            for (std::uint32_t level = depth; level-- > 1;) {
                levels[level].reset();
                torqa::thread::yield();
            }
            m_inside.leave();
            levels[0].reset();
            if (finished) {
                return;
            }
        }
    }

    workload& m_workload;
    occupancy m_inside;
    M m_mutex;
    std::vector<torqa::condition> m_turns; // one per thread: the token's holder-to-be waits on its own
    const std::uint32_t m_handoffs_wanted;
    std::uint32_t m_handoffs = 0;
    std::uint32_t m_turn = 0;
};

} // namespace

void recursive_round(workload& self, std::uint64_t round_seed)
{
    rng r(round_seed);
    with_random_kind<torqa::recursive_mutex, torqa::recursive_try_mutex, torqa::recursive_timed_mutex>(
        r, [&](auto kind) { token_ring<typename decltype(kind)::type>(self, r).run(round_seed); });
}

} // namespace soak

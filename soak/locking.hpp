// Taking a mutex and waiting on a condition in a randomly chosen form: the
// plain, try and timed holders as the mutex kind allows them, and untimed or
// timed waits with random deadlines. Every timed failure is checked to come
// no earlier than its deadline.
#ifndef TORQA_SOAK_LOCKING_HPP
#define TORQA_SOAK_LOCKING_HPP

#include "harness.hpp"

#include <torqa/condition.hpp>
#include <torqa/lock.hpp>
#include <torqa/thread.hpp>

#include <type_traits>

namespace soak {

template <class M> constexpr bool has_trylock = std::is_base_of_v<torqa::try_lock_holder<M>, typename M::holder>;
template <class M> constexpr bool has_timedlock = std::is_base_of_v<torqa::timed_lock_holder<M>, typename M::holder>;

// Takes h's mutex, which h does not hold yet.
template <class M> void acquire(typename M::holder& h, rng& r, const workload& w)
{
    const std::uint32_t form = r.below(1 + (has_trylock<M> ? 1 : 0) + (has_timedlock<M> ? 1 : 0));
    if constexpr (has_trylock<M>) {
        if (form == 1) {
            while (!h.attempt()) {
                torqa::thread::yield();
            }
            return;
        }
    }
    if constexpr (has_timedlock<M>) {
        if (form == 2) {
            for (;;) {
                const torqa::xtime deadline = after_ms(r.below(4));
                if (h.lock_until(deadline)) {
                    return;
                }
                check(reached(deadline), w, "a timed lock failed before its deadline");
            }
        }
    }
    h.lock();
}

// One more level of a recursive mutex that the calling thread holds: every
// form must succeed at once.
template <class M> void acquire_again(typename M::holder& h, rng& r, const workload& w)
{
    const std::uint32_t form = r.below(1 + (has_trylock<M> ? 1 : 0) + (has_timedlock<M> ? 1 : 0));
    if constexpr (has_trylock<M>) {
        if (form == 1) {
            check(h.attempt(), w, "a try lock failed on a recursive mutex its thread holds");
            return;
        }
    }
    if constexpr (has_timedlock<M>) {
        if (form == 2) {
            check(h.lock_until(after_ms(0)), w, "a timed lock failed on a recursive mutex its thread holds");
            return;
        }
    }
    h.lock();
}

// One wait on c through h, untimed or to a random deadline up to max_ms
// away; the region is left while the mutex is given up.
template <class Holder>
void wait_once(torqa::condition& c, Holder& h, rng& r, occupancy& inside, const workload& w, std::uint32_t max_ms)
{
    inside.leave();
    if (r.one_in(2)) {
        c.wait(h);
    } else {
        const torqa::xtime deadline = after_ms(r.below(max_ms + 1));
        if (!c.timed_wait(h, deadline)) {
            check(reached(deadline), w, "a timed condition wait returned false before its deadline");
        }
    }
    inside.enter();
    check(h ? true : false, w, "a holder no longer holds its mutex after a condition wait");
}

template <class M> struct kind {
    using type = M;
};

// Runs round(kind<M>{}) for one of the mutex kinds M..., drawn from r.
template <class... M, class Round> void with_random_kind(rng& r, Round round)
{
    const std::uint32_t drawn = r.below(sizeof...(M));
    std::uint32_t index = 0;
    ((index++ == drawn ? round(kind<M>{}) : void()), ...);
}

inline void notify(torqa::condition& c, rng& r)
{
    if (r.one_in(3)) {
        c.notify_all();
    } else {
        c.notify_one();
    }
}

} // namespace soak

#endif

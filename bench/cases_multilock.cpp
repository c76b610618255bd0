// Two mutexes locked together: torqa's lock_all over holders of any kind,
// next to two holders nested in a fixed order (what lock_all saves the
// caller from having to keep to), std::lock over torqa's try holders and
// std::scoped_lock over two std::mutex.
#include "cases.hpp"

#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>

#include <memory>
#include <mutex>

namespace torqa_bench {
namespace {

// Label for the 1.05 bound, passed along with it wherever nested holders are the yardstick for
// lock_all.
const char* const on_nested = "nested holders, within 5%";

template <class M> struct pair_of {
    M first;
    M second;
};

template <class M> struct three_of {
    M first;
    M second;
    M third;
};

// Both holders start out unlocked (`false`) and lock_all acquires them together; their destructors
// unlock at the end of each pass. The arguments are given as second, first, the reverse of the
// order `nested` uses.
template <class M> sampler lock_all_of()
{
    // Made once, outside the loop, so constructing the mutexes isn't part of a pass. The closure
    // shares ownership, which keeps the pair alive as long as the sampler and lets the sampler be
    // copied although mutexes can't be.
    auto p = std::make_shared<pair_of<M>>();
    return loop([p] {
        typename M::holder a(p->first, false);
        typename M::holder b(p->second, false);
        torqa::lock_all(b, a);
    });
}

// The baseline: each holder locks in its constructor, first before second on every pass, and they
// unlock in reverse.
template <class M> sampler nested()
{
    auto p = std::make_shared<pair_of<M>>();
    return loop([p] {
        typename M::holder a(p->first);
        typename M::holder b(p->second);
    });
}

template <class M> sampler std_lock_of()
{
    auto p = std::make_shared<pair_of<M>>();
    return loop([p] {
        typename M::holder a(p->first, false);
        typename M::holder b(p->second, false);
        // std::lock works on the holders themselves, through their lock, try_lock and unlock, and
        // backs off if one can't be taken.
        std::lock(b, a);
    });
}

template <class M> sampler lock_all_of_three()
{
    auto p = std::make_shared<three_of<M>>();
    return loop([p] {
        typename M::holder a(p->first, false);
        typename M::holder b(p->second, false);
        typename M::holder c(p->third, false);
        // Passed as third, first, second, so the arguments again differ from the order in
        // `nested_three`.
        torqa::lock_all(c, a, b);
    });
}

template <class M> sampler nested_three()
{
    auto p = std::make_shared<three_of<M>>();
    return loop([p] {
        typename M::holder a(p->first);
        typename M::holder b(p->second);
        typename M::holder c(p->third);
    });
}

template <class L> sampler scoped_pair()
{
    auto p = std::make_shared<pair_of<L>>();
    // Locks the mutexes directly, without torqa's holders, and also names the second one first.
    return loop([p] { std::scoped_lock both(p->second, p->first); });
}

} // namespace

void add_multilock_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Two mutexes locked together, uncontended";
    cases.push_back({section,
                     "mutex: two locked together and unlocked",
                     {"torqa::lock_all", lock_all_of<torqa::mutex>()},
                     {contender("torqa holders nested in a fixed order", nested<torqa::mutex>(), 1.05, on_nested),
                      contender("std::scoped_lock, std::mutex", scoped_pair<std::mutex>())}});
    // Unlike the pairs, the three-mutex comparison is registered without a bound.
    cases.push_back({section,
                     "mutex: three locked together and unlocked",
                     {"torqa::lock_all", lock_all_of_three<torqa::mutex>()},
                     {contender("torqa holders nested in a fixed order", nested_three<torqa::mutex>())}});
    cases.push_back({section,
                     "timed_mutex: two locked together and unlocked",
                     {"torqa::lock_all", lock_all_of<torqa::timed_mutex>()},
                     {contender("torqa holders nested in a fixed order", nested<torqa::timed_mutex>(), 1.05, on_nested),
                      contender("std::lock over torqa holders", std_lock_of<torqa::timed_mutex>()),
                      contender("std::scoped_lock, std::timed_mutex", scoped_pair<std::timed_mutex>())}});
}

} // namespace torqa_bench

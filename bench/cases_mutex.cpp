// Mutexes: uncontended lock and unlock through a holder for the six kinds,
// try-lock on a free and on a held mutex, timed lock with a deadline that has
// passed, each next to the OS object the kind is built on and to the peers.
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace torqa_bench {
namespace {

// Builds the mutex rows of the benchmark. Factory templates turn a lock type into a sampler, a
// callable that takes an iteration count and returns a time, and the add_ functions append those
// samplers with their peers to the caller's vectors. Samplers for a free lock keep one lock for
// their whole life through a shared_ptr. Those for a held lock create the lock and the thread
// holding it anew on each run, and throw if an attempt succeeds. The last function lists counted
// rather than timed operations, on static mutexes.
const char* const on_section = "holder over its critical section, within 5%";
const char* const on_kernel_mutex = "holder over its kernel mutex, within 5%";

// A peer that locks and unlocks an object of type L through std::lock_guard
// (or directly, for the raw objects, which have no holder of their own).
template <class L> sampler guarded()
{
    // The lock sits behind a shared_ptr because a mutex can be neither copied nor moved into the
    // lambda. Copies of the lambda share this one lock, which is freed with the last copy.
    auto lock = std::make_shared<L>();
    return loop([lock] { std::lock_guard<L> hold(*lock); });
}

// An absolute time one second back. It is read once and reused for a whole run, and it stays in
// the past unless the system clock is set back by more than that second.
std::chrono::system_clock::time_point past()
{
    return std::chrono::system_clock::now() - std::chrono::seconds(1);
}

// A timed lock must still take a free mutex when its deadline has passed. The deadline is computed
// while the sampler is built, so reading the clock for it is not part of the loop.
template <class L> sampler until_past_free()
{
    auto lock = std::make_shared<L>();
    const auto deadline = past();
    return loop([lock, deadline] {
        // The result decides whether to unlock: the standard lets a try-lock fail now and then
        // even on a free mutex, and unlocking one that this thread does not own is undefined.
        if (lock->try_lock_until(deadline)) {
            lock->unlock();
        }
    });
}

// Lock, deadline and holding thread are locals of each run. The loop may capture them by reference
// because it is called with n at once, while they are still alive.
template <class L> sampler until_past_held()
{
    return [](std::uint32_t n) {
        L lock;
        const auto deadline = past();
        // Declared after lock, so it is destroyed before it. The other way round, its unlock
        // callback would refer to a lock that no longer exists.
        held_elsewhere other([&] { lock.lock(); }, [&] { lock.unlock(); });
        return loop([&] {
            if (lock.try_lock_until(deadline)) {
                // A success would mean that the time measured belongs to another path, and would
                // leave the lock owned by this thread, so the run ends with an error instead of a
                // figure.
                throw std::runtime_error("try_lock_until took a held lock");
            }
        })(n);
    };
}

// The critical section entered and left through one out-of-line call each,
// the shape of a call into a DLL that then enters the section: it shows what
// a call layer alone costs next to the section itself.
__attribute__((noinline)) void enter_out_of_line(critical_section& cs)
{
    cs.lock();
}

__attribute__((noinline)) void leave_out_of_line(critical_section& cs)
{
    cs.unlock();
}

// Does the same work as guarded<critical_section>, but noinline forces two real calls in each
// iteration, so the difference between the two rows is the price of those calls.
sampler out_of_line_section()
{
    auto cs = std::make_shared<critical_section>();
    return loop([cs] {
        enter_out_of_line(*cs);
        leave_out_of_line(*cs);
    });
}

// torqa's side: every acquisition goes through the kind's own holder.
template <class M> sampler holder_of()
{
    auto m = std::make_shared<M>();
    // The holder is a local of the loop body, so each iteration is one lock in its constructor and
    // one unlock in its destructor.
    return loop([m] { typename M::holder hold(*m); });
}

// Passing no_wait to the holder's constructor makes it a try-lock. No other thread ever sees this
// mutex, so the iteration covers a successful attempt and the unlock at the end of the body.
template <class M> sampler attempt_free()
{
    auto m = std::make_shared<M>();
    return loop([m] { typename M::holder hold(*m, torqa::no_wait); });
}

// Runs `body` on an M that another thread holds through its own holder.
template <class M, class Body> double on_held(Body body)
{
    M m;
    // An optional lets the holder be constructed and destroyed inside the two callbacks instead of
    // in this scope. That matters because a mutex belongs to a thread: the one that locks must
    // also unlock, and a recursive kind would let its own owner in again. The order mutex, holder,
    // thread object also gives the reverse order of destruction.
    std::optional<typename M::holder> other_hold;
    held_elsewhere other([&] { other_hold.emplace(m); }, [&] { other_hold.reset(); });
    // The result is computed before the locals are destroyed, so the mutex stays held for the
    // whole of body.
    return body(m);
}

template <class M> sampler attempt_held()
{
    // The count n passes through two lambdas: on_held supplies the held mutex, then the loop over
    // it is built and run on the spot. Returning the loop itself instead would leave it with a
    // reference to a dead mutex.
    return [](std::uint32_t n) {
        return on_held<M>([n](M& m) {
            return loop([&m] {
                typename M::holder hold(m, torqa::no_wait);
                // The holder tests true when it owns the mutex. On the expected path it owns
                // nothing, so its destructor has nothing to unlock.
                if (hold) {
                    throw std::runtime_error("a try-lock took a held mutex");
                }
            })(n);
        });
    };
}

// The counterpart of past() in torqa's own time type. Only the seconds field is changed: a reading
// of 1000 s becomes 999 s, with any fraction left as read.
torqa::xtime past_xtime()
{
    torqa::xtime t;
    torqa::xtime_get(&t, torqa::TIME_UTC);
    t.seconds -= 1;
    return t;
}

template <class M> sampler past_deadline_free()
{
    auto m = std::make_shared<M>();
    const torqa::xtime deadline = past_xtime();
    // The deadline is copied into the lambda, so every iteration passes the same expired time, and
    // the mutex is taken all the same because it is free.
    return loop([m, deadline] { typename M::holder hold(*m, deadline); });
}

template <class M> sampler past_deadline_held()
{
    return [](std::uint32_t n) {
        return on_held<M>([n](M& m) {
            // Read once per run, after the other thread was set up and before the loop starts, so
            // that it costs the iterations nothing.
            const torqa::xtime deadline = past_xtime();
            return loop([&m, deadline] {
                typename M::holder hold(m, deadline);
                if (hold) {
                    throw std::runtime_error("a timed lock took a held mutex");
                }
            })(n);
        });
    };
}

} // namespace

// The factories called here only build samplers; the locking they describe happens when a sampler
// is later called with an iteration count. Each case gives a section, a title, torqa's sampler and
// the list of peers.
void add_mutex_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Mutexes, uncontended";
    // The factor 1.05 and the text in on_section state the same limit and must change together: if
    // the critical section took 20 ns, the holder could take 21 ns. Peers given without a factor
    // carry no such limit.
    cases.push_back({section,
                     "mutex: lock and unlock through a holder",
                     {"torqa::mutex", holder_of<torqa::mutex>()},
                     {contender("critical section", guarded<critical_section>(), 1.05, on_section),
                      contender("critical section, through out-of-line calls", out_of_line_section()),
                      contender("std::mutex", guarded<std::mutex>()), contender("SRWLOCK", guarded<srw_lock>())}});
    // From here the limit is set against the kernel mutex for the try and timed kinds, while the
    // plain and recursive kinds are held to the critical section.
    cases.push_back({section,
                     "try_mutex: lock and unlock through a holder",
                     {"torqa::try_mutex", holder_of<torqa::try_mutex>()},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", guarded<std::mutex>())}});
    cases.push_back({section,
                     "timed_mutex: lock and unlock through a holder",
                     {"torqa::timed_mutex", holder_of<torqa::timed_mutex>()},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::timed_mutex", guarded<std::timed_mutex>())}});
    cases.push_back({section,
                     "recursive_mutex: lock and unlock through a holder",
                     {"torqa::recursive_mutex", holder_of<torqa::recursive_mutex>()},
                     {contender("critical section", guarded<critical_section>(), 1.05, on_section),
                      contender("critical section, through out-of-line calls", out_of_line_section()),
                      contender("std::recursive_mutex", guarded<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_try_mutex: lock and unlock through a holder",
                     {"torqa::recursive_try_mutex", holder_of<torqa::recursive_try_mutex>()},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", guarded<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: lock and unlock through a holder",
                     {"torqa::recursive_timed_mutex", holder_of<torqa::recursive_timed_mutex>()},
                     {contender("kernel mutex", guarded<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_timed_mutex", guarded<std::recursive_timed_mutex>())}});

    cases.push_back({section,
                     "try_mutex: try-lock of a free mutex, then unlock",
                     {"torqa::try_mutex", attempt_free<torqa::try_mutex>()},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", try_free<std::mutex>()), contender("SRWLOCK", try_free<srw_lock>()),
                      contender("critical section", try_free<critical_section>())}});
    // Same peers as the free case above, but the attempts fail. They have to come from a second
    // thread, since calling try_lock on a std::mutex that the caller already owns is undefined.
    cases.push_back({section,
                     "try_mutex: try-lock of a mutex held by another thread",
                     {"torqa::try_mutex", attempt_held<torqa::try_mutex>()},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::mutex", try_held<std::mutex>()), contender("SRWLOCK", try_held<srw_lock>()),
                      contender("critical section", try_held<critical_section>())}});
    cases.push_back({section,
                     "recursive_try_mutex: try-lock of a free mutex, then unlock",
                     {"torqa::recursive_try_mutex", attempt_free<torqa::recursive_try_mutex>()},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", try_free<std::recursive_mutex>())}});
    cases.push_back({section,
                     "recursive_try_mutex: try-lock of a mutex held by another thread",
                     {"torqa::recursive_try_mutex", attempt_held<torqa::recursive_try_mutex>()},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>(), 1.05, on_kernel_mutex),
                      contender("std::recursive_mutex", try_held<std::recursive_mutex>())}});

    // With the deadline already past there is no time left to wait, so a kernel mutex tried with a
    // zero wait is the nearest peer. No limit is attached, as the timed lock also has a deadline
    // to check against the clock.
    cases.push_back({section,
                     "timed_mutex: timed lock with a past deadline, free mutex",
                     {"torqa::timed_mutex", past_deadline_free<torqa::timed_mutex>()},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>()),
                      contender("std::timed_mutex", until_past_free<std::timed_mutex>())}});
    cases.push_back({section,
                     "timed_mutex: timed lock with a past deadline, held by another thread",
                     {"torqa::timed_mutex", past_deadline_held<torqa::timed_mutex>()},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>()),
                      contender("std::timed_mutex", until_past_held<std::timed_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: timed lock with a past deadline, free mutex",
                     {"torqa::recursive_timed_mutex", past_deadline_free<torqa::recursive_timed_mutex>()},
                     {contender("kernel mutex, zero wait", try_free<kernel_mutex>()),
                      contender("std::recursive_timed_mutex", until_past_free<std::recursive_timed_mutex>())}});
    cases.push_back({section,
                     "recursive_timed_mutex: timed lock with a past deadline, held by another thread",
                     {"torqa::recursive_timed_mutex", past_deadline_held<torqa::recursive_timed_mutex>()},
                     {contender("kernel mutex, zero wait", try_held<kernel_mutex>()),
                      contender("std::recursive_timed_mutex", until_past_held<std::recursive_timed_mutex>())}});
}

// Adds two cases, mutex and timed_mutex, for each of the four thread counts, eight in all. The run
// with one thread gives the cost without contention, against which the others can be read.
void add_contention_cases(std::vector<bench_case>& cases)
{
    const std::string section = "Mutexes, a shared counter under contention (time per increment)";
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        // Takes a function that makes a lock, not a lock, so that every run starts with a fresh
        // one. The function returns a unique_ptr, and decltype(*lock) is therefore a reference,
        // which must be stripped before it can name the lock_guard's type.
        auto increments = [threads](auto make_lock) -> sampler {
            return [threads, make_lock](std::uint32_t n) {
                auto lock = make_lock();
                return contended_increments(threads, n, [&](std::uint32_t& counter) {
                    std::lock_guard<std::remove_reference_t<decltype(*lock)>> hold(*lock);
                    // The counter is a plain integer shared by the threads, so only the lock keeps
                    // the increments from racing and being lost.
                    ++counter;
                });
            };
        };
        // The pointer argument carries nothing but the type: callers pass a null pointer cast to
        // the wanted kind, and it is never dereferenced.
        auto torqa_increments = [threads](auto* kind) -> sampler {
            using M = std::remove_pointer_t<decltype(kind)>;
            return [threads](std::uint32_t n) {
                M m;
                return contended_increments(threads, n, [&](std::uint32_t& counter) {
                    typename M::holder hold(m);
                    ++counter;
                });
            };
        };
        const std::string count = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        bench_case plain{
            section,
            "mutex, " + count,
            {"torqa::mutex", torqa_increments(static_cast<torqa::mutex*>(nullptr))},
            {contender("critical section", increments([] { return std::make_unique<critical_section>(); })),
             contender("std::mutex", increments([] { return std::make_unique<std::mutex>(); })),
             contender("SRWLOCK", increments([] { return std::make_unique<srw_lock>(); }))}};
        // The chart fields are set before push_back, which stores a copy; a later change to the
        // local would not reach the list. Both kinds use the same chart name, with the thread
        // count as the x value.
        plain.chart = "contention";
        plain.chart_x = threads;
        cases.push_back(plain);
        bench_case timed{
            section,
            "timed_mutex, " + count,
            {"torqa::timed_mutex", torqa_increments(static_cast<torqa::timed_mutex*>(nullptr))},
            {contender("kernel mutex", increments([] { return std::make_unique<kernel_mutex>(); })),
             contender("std::timed_mutex", increments([] { return std::make_unique<std::timed_mutex>(); }))}};
        timed.chart = "contention";
        timed.chart_x = threads;
        cases.push_back(timed);
    }
}

void add_mutex_counts(std::vector<count_case>& counts)
{
    // The objects live as long as the program: the counting loops refer to them.
    static torqa::mutex plain;
    // Being static, these can be used by the lambdas below without a capture.
    static torqa::try_mutex try_kind;
    static torqa::timed_mutex timed;
    static torqa::recursive_mutex recursive;
    static torqa::recursive_try_mutex recursive_try;
    static torqa::recursive_timed_mutex recursive_timed;
    const unsigned n = 200;
    counts.push_back(
        count_each("mutex: lock and unlock through a holder", n, 0, 0, [] { torqa::mutex::holder hold(plain); }));
    // The two equal figures after n are 0 for the critical-section kinds and 2 for those on a
    // kernel mutex, which fits one for the lock and one for the unlock.
    counts.push_back(count_each("try_mutex: lock and unlock through a holder", n, 2, 2,
                                [] { torqa::try_mutex::holder hold(try_kind); }));
    counts.push_back(count_each("timed_mutex: lock and unlock through a holder", n, 2, 2,
                                [] { torqa::timed_mutex::holder hold(timed); }));
    counts.push_back(count_each("recursive_mutex: lock and unlock through a holder", n, 0, 0,
                                [] { torqa::recursive_mutex::holder hold(recursive); }));
    counts.push_back(count_each("recursive_try_mutex: lock and unlock through a holder", n, 2, 2,
                                [] { torqa::recursive_try_mutex::holder hold(recursive_try); }));
    counts.push_back(count_each("recursive_timed_mutex: lock and unlock through a holder", n, 2, 2,
                                [] { torqa::recursive_timed_mutex::holder hold(recursive_timed); }));
    // The second holder succeeds because the same thread already owns this recursive mutex. Two
    // levels, each locked and unlocked, give 2 x 2 = 4.
    counts.push_back(count_each("recursive_timed_mutex: two levels locked and unlocked", n, 4, 4, [] {
        torqa::recursive_timed_mutex::holder outer(recursive_timed);
        torqa::recursive_timed_mutex::holder inner(recursive_timed);
    }));
    counts.push_back(count_each("try_mutex: try-lock of a free mutex, then unlock", n, 2, 2,
                                [] { torqa::try_mutex::holder hold(try_kind, torqa::no_wait); }));
    // The deadline is read once here, so that only the lock's own clock
    // readings are counted.
    static const torqa::xtime deadline = past_xtime();
    counts.push_back(count_each("timed_mutex: timed lock with a past deadline, free mutex", n, 2, 2,
                                [] { torqa::timed_mutex::holder hold(timed, deadline); }));
    // Held by another thread for the whole count.
    auto on_held = [n](std::string name, double design, auto& m, auto attempt) {
        using M = std::remove_reference_t<decltype(m)>;
        // This local lambda hides the template on_held above. It captures m by reference and is
        // used after this function returns, so only mutexes with static lifetime may be passed.
        return count_case{std::move(name), n,
                          [&m, attempt](count_window& window, unsigned operations) {
                              std::optional<typename M::holder> other_hold;
                              held_elsewhere other([&] { other_hold.emplace(m); }, [&] { other_hold.reset(); });
                              // The window opens once the other thread object is set up and closes
                              // before it is destroyed, so taking and releasing the mutex on that
                              // side stays out of the count.
                              window.begin();
                              for (unsigned i = 0; i < operations; ++i) {
                                  attempt();
                              }
                              window.end();
                          },
                          design, design};
    };
    // The figure is 1 rather than 2 because a failed attempt has no unlock to follow. The mutex is
    // named twice, as the one to hold and inside the attempt, and both must be the same object.
    counts.push_back(on_held("try_mutex: try-lock of a mutex held by another thread", 1, try_kind,
                             [] { torqa::try_mutex::holder hold(try_kind, torqa::no_wait); }));
    counts.push_back(on_held("timed_mutex: timed lock with a past deadline, held by another thread", 1, timed,
                             [] { torqa::timed_mutex::holder hold(timed, deadline); }));
}

} // namespace torqa_bench

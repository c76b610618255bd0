// The reader-writer mutexes on the real DLL: what each operation does in
// each state of the mutex, the phase-fair hand-over in both directions, the
// timed forms against the caller's clock, and no kernel call on the paths
// that nobody contends.
#include <torqa/condition.hpp>
#include <torqa/shared_mutex.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"
#include "sync_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

namespace {

using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::test_thread;
using torqa_test::pass_through;

using both_kinds = ::testing::Types<torqa::shared_mutex, torqa::shared_timed_mutex>;

struct shared_kind_names {
    template <class M> static std::string GetName(int)
    {
        return std::is_same_v<M, torqa::shared_mutex> ? "shared_mutex" : "shared_timed_mutex";
    }
};

// Another thread that blocks in a lock of `m`, shared or exclusive, keeps
// the mutex until release() and then lets it go.
template <class M> class queued_thread {
public:
    queued_thread(M& m, bool shared)
        : m_thread([this, &m, shared] {
            m_started.set();
            if (shared) {
                m.lock_shared();
            } else {
                m.lock();
            }
            m_got.set();
            m_release.wait();
            if (shared) {
                m.unlock_shared();
            } else {
                m.unlock();
            }
        })
    {
        EXPECT_TRUE(m_started.wait());
    }
    ~queued_thread() { release(); }
    queued_thread(const queued_thread&) = delete;
    queued_thread& operator=(const queued_thread&) = delete;

    bool got_within(DWORD ms) { return m_got.wait(ms); }
    void release() { m_release.set(); }
    bool join()
    {
        release();
        return m_thread.join();
    }

private:
    event m_started;
    event m_got;
    event m_release;
    test_thread m_thread;
};

// Another thread that holds `m` shared or exclusively, from construction
// until release().
template <class M> class holding_thread : public queued_thread<M> {
public:
    holding_thread(M& m, bool shared)
        : queued_thread<M>(m, shared)
    {
        EXPECT_TRUE(this->got_within(bound_ms));
    }
};

// Waits, within the bound, until a writer is queued on `m`: a reader that
// asks then is refused, where it is admitted while only readers hold it.
template <class M> bool writer_queued(M& m)
{
    for (int i = 0; i < int(bound_ms); ++i) {
        bool got = false;
        mutex_test::on_other_thread([&] {
            got = m.try_lock_shared();
            if (got) {
                m.unlock_shared();
            }
        });
        if (!got) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

enum class state { free, held_shared, held_exclusive, shared_with_writer_queued };

// The state, made by other threads for the lifetime of the object.
template <class M> class in_state {
public:
    in_state(M& m, state s)
    {
        if (s == state::held_shared || s == state::shared_with_writer_queued) {
            m_holder = std::make_unique<holding_thread<M>>(m, true);
        } else if (s == state::held_exclusive) {
            m_holder = std::make_unique<holding_thread<M>>(m, false);
        }
        if (s == state::shared_with_writer_queued) {
            m_writer = std::make_unique<queued_thread<M>>(m, false);
            EXPECT_TRUE(writer_queued(m));
        }
    }
    ~in_state()
    {
        if (m_holder) {
            EXPECT_TRUE(m_holder->join());
        }
        if (m_writer) {
            EXPECT_TRUE(m_writer->got_within(bound_ms));
            EXPECT_TRUE(m_writer->join());
        }
    }
    in_state(const in_state&) = delete;
    in_state& operator=(const in_state&) = delete;

private:
    std::unique_ptr<holding_thread<M>> m_holder;
    std::unique_ptr<queued_thread<M>> m_writer;
};

template <class M> class shared_mutex_test : public ::testing::Test {
};
TYPED_TEST_SUITE(shared_mutex_test, both_kinds, shared_kind_names);

// Every try form in every state, and whether a blocking lock of each mode
// from another thread gets in at once; what a state admits is released
// again at once.
TYPED_TEST(shared_mutex_test, each_operation_in_each_state_admits_exactly_what_the_policy_allows)
{
    struct row {
        state s;
        bool exclusive;
        bool shared;
    };
    const row table[] = {
        {state::free, true, true},
        {state::held_shared, false, true},
        {state::held_exclusive, false, false},
        {state::shared_with_writer_queued, false, false},
    };
    for (const row& r : table) {
        SCOPED_TRACE(int(r.s));
        TypeParam m;
        const in_state<TypeParam> made(m, r.s);
        const bool got_exclusive = m.try_lock();
        EXPECT_EQ(got_exclusive, r.exclusive);
        if (got_exclusive) {
            m.unlock();
        }
        const bool got_shared = m.try_lock_shared();
        EXPECT_EQ(got_shared, r.shared);
        if (got_shared) {
            m.unlock_shared();
        }
        if constexpr (std::is_same_v<TypeParam, torqa::shared_timed_mutex>) {
            const bool timed_exclusive = m.try_lock_for(std::chrono::milliseconds(20));
            EXPECT_EQ(timed_exclusive, r.exclusive);
            if (timed_exclusive) {
                m.unlock();
            }
            const bool timed_shared = m.try_lock_shared_for(std::chrono::milliseconds(20));
            EXPECT_EQ(timed_shared, r.shared);
            if (timed_shared) {
                m.unlock_shared();
            }
        }
    }
    // A blocking lock from another thread, each mode in a fresh mutex in the
    // state: in at once where a try form is, and otherwise in once the state
    // ends.
    for (const row& r : table) {
        for (const bool shared : {true, false}) {
            SCOPED_TRACE(int(r.s) * 2 + int(shared));
            TypeParam m;
            auto made = std::make_unique<in_state<TypeParam>>(m, r.s);
            const bool admitted = shared ? r.shared : r.exclusive;
            queued_thread<TypeParam> probe(m, shared);
            EXPECT_EQ(probe.got_within(admitted ? bound_ms : held_ms), admitted);
            if (admitted) {
                EXPECT_TRUE(probe.join());
            }
            made.reset();
            EXPECT_TRUE(probe.got_within(bound_ms));
            EXPECT_TRUE(probe.join());
        }
    }
}

// A writer's release admits every reader queued behind it together, before
// the writer queued earlier; the last of those readers admits that writer.
TYPED_TEST(shared_mutex_test, readers_queued_behind_a_writer_go_in_together_before_the_next_writer)
{
    TypeParam m;
    m.lock();
    queued_thread<TypeParam> next_writer(m, false);
    queued_thread<TypeParam> first_reader(m, true);
    queued_thread<TypeParam> second_reader(m, true);
    EXPECT_FALSE(first_reader.got_within(held_ms));
    m.unlock();
    EXPECT_TRUE(first_reader.got_within(bound_ms));
    EXPECT_TRUE(second_reader.got_within(bound_ms));
    EXPECT_FALSE(next_writer.got_within(held_ms));
    EXPECT_TRUE(first_reader.join());
    EXPECT_FALSE(next_writer.got_within(held_ms));
    EXPECT_TRUE(second_reader.join());
    EXPECT_TRUE(next_writer.got_within(bound_ms));
    EXPECT_TRUE(next_writer.join());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Threads that keep taking the mutex one way, each holding it a moment, so
// that a lock which let them pass would keep the other way out.
template <class M> class stream {
public:
    stream(M& m, bool shared, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.push_back(std::make_unique<test_thread>([this, &m, shared] {
                while (!m_stop.load()) {
                    if (shared) {
                        m.lock_shared();
                    } else {
                        m.lock();
                    }
                    m_rounds.fetch_add(1);
                    // A reader stays until the next one is in, as in a relay,
                    // so that the readers' count stays above zero while new
                    // ones are admitted; 50 ms at most. A writer holds 3 ms.
                    const int ticket = m_entries.fetch_add(1);
                    const DWORD until = GetTickCount() + (shared ? 50 : 3);
                    while (int(GetTickCount() - until) < 0 && !(shared && m_entries.load() > ticket + 1)) {
                    }
                    if (shared) {
                        m.unlock_shared();
                    } else {
                        m.unlock();
                    }
                }
            }));
        }
        // Every thread under way before the other side asks.
        while (m_rounds.load() < 4 * threads) {
            Sleep(1);
        }
    }
    ~stream()
    {
        m_stop.store(true);
        for (auto& t : m_threads) {
            EXPECT_TRUE(t->join());
        }
    }
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::atomic<int> m_entries{0};
    std::vector<std::unique_ptr<test_thread>> m_threads;
};

TYPED_TEST(shared_mutex_test, a_writer_gets_in_while_readers_stream)
{
    TypeParam m;
    const stream<TypeParam> readers(m, true, 4);
    queued_thread<TypeParam> writer(m, false);
    EXPECT_TRUE(writer.got_within(bound_ms));
    EXPECT_TRUE(writer.join());
}

TYPED_TEST(shared_mutex_test, readers_get_in_while_writers_stream)
{
    TypeParam m;
    const stream<TypeParam> writers(m, false, 3);
    queued_thread<TypeParam> first(m, true);
    queued_thread<TypeParam> second(m, true);
    // Each is in within a write or two, though one may come in a later read
    // phase than the other.
    EXPECT_TRUE(first.got_within(bound_ms));
    EXPECT_TRUE(first.join());
    EXPECT_TRUE(second.got_within(bound_ms));
    EXPECT_TRUE(second.join());
}

// The std wrappers and a condition wait through the exclusive holder.
TYPED_TEST(shared_mutex_test, std_locks_and_a_condition_wait_work_over_it)
{
    TypeParam m;
    {
        const std::shared_lock<TypeParam> a(m);
        mutex_test::on_other_thread([&] {
            {
                const std::shared_lock<TypeParam> b(m, std::try_to_lock);
                EXPECT_TRUE(b.owns_lock());
            }
            const std::unique_lock<TypeParam> c(m, std::try_to_lock);
            EXPECT_FALSE(c.owns_lock());
        });
    }
    {
        const std::unique_lock<TypeParam> a(m);
        mutex_test::on_other_thread([&] { EXPECT_FALSE(m.try_lock_shared()); });
    }
    torqa::condition changed;
    bool ready = false;
    test_thread setter([&] {
        const typename TypeParam::holder h(m);
        ready = true;
        changed.notify_all();
    });
    typename TypeParam::holder h(m);
    EXPECT_TRUE(changed.wait_for(h, std::chrono::milliseconds(bound_ms), [&] { return ready; }));
    EXPECT_TRUE(h);
    h.unlock();
    EXPECT_TRUE(setter.join());
    const typename TypeParam::shared_holder r(m);
    EXPECT_TRUE(r);
    mutex_test::on_other_thread([&] {
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
    });
}

TYPED_TEST(shared_mutex_test, shared_holder_locks_releases_and_moves)
{
    TypeParam m;
    typename TypeParam::shared_holder a(m, false);
    EXPECT_FALSE(a);
    EXPECT_THROW(a.unlock(), torqa::lock_error);
    a.lock();
    EXPECT_TRUE(a.owns_lock());
    EXPECT_THROW(a.lock(), torqa::lock_error);
    mutex_test::on_other_thread([&] { EXPECT_FALSE(m.try_lock()); });
    typename TypeParam::shared_holder b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.mutex(), &m);
    b.unlock();
    EXPECT_TRUE(m.try_lock());
    mutex_test::on_other_thread([&] {
        const typename TypeParam::shared_holder c(m, torqa::no_wait);
        EXPECT_FALSE(c);
    });
    m.unlock();
    typename TypeParam::shared_holder d(m, torqa::no_wait);
    EXPECT_TRUE(d);
}

// Uncontended locks and releases make no kernel call: no wait, no semaphore
// release, not even the gate's critical section.
TYPED_TEST(shared_mutex_test, uncontended_locks_make_no_kernel_call)
{
    TypeParam m;
    m.lock_shared();
    m.unlock_shared();
    TORQA_HOOK(WaitForSingleObject) waits("WaitForSingleObject", pass_through(waits));
    TORQA_HOOK(ReleaseSemaphore) releases("ReleaseSemaphore", pass_through(releases));
    TORQA_HOOK(EnterCriticalSection) gates("EnterCriticalSection", pass_through(gates));
    for (int i = 0; i < 100; ++i) {
        m.lock_shared();
        m.unlock_shared();
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
        m.lock();
        m.unlock();
        EXPECT_TRUE(m.try_lock());
        m.unlock();
    }
    EXPECT_EQ(waits.calls(), 0);
    EXPECT_EQ(releases.calls(), 0);
    EXPECT_EQ(gates.calls(), 0);
}

// A writer that gives up leaves the mutex as if it had never asked: readers
// queued behind it join the read phase that kept it out.
// Each lock with a token of both kinds, exclusive or shared, with no
// deadline that could end it first.
struct token_lock {
    const char* what;
    bool shared;
    std::function<bool(torqa::shared_timed_mutex& m, const torqa::stop_token& token)> timed;
    std::function<bool(torqa::shared_mutex& m, const torqa::stop_token& token)> plain;
};

std::vector<token_lock> token_locks()
{
    using timed_m = torqa::shared_timed_mutex;
    using plain_m = torqa::shared_mutex;
    using token = const torqa::stop_token&;
    const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
    return {
        {"lock", false, [](timed_m& m, token t) { return m.lock(t); }, [](plain_m& m, token t) { return m.lock(t); }},
        {"lock_shared", true, [](timed_m& m, token t) { return m.lock_shared(t); },
         [](plain_m& m, token t) { return m.lock_shared(t); }},
        {"try_lock_for", false, [](timed_m& m, token t) { return m.try_lock_for(std::chrono::seconds(60), t); }, {}},
        {"try_lock_until", false, [later](timed_m& m, token t) { return m.try_lock_until(later(), t); }, {}},
        {"try_lock_until an xtime",
         false,
         [](timed_m& m, token t) { return m.try_lock_until(torqa::xtime_after(std::chrono::seconds(60)), t); },
         {}},
        {"try_lock_shared_for",
         true,
         [](timed_m& m, token t) { return m.try_lock_shared_for(std::chrono::seconds(60), t); },
         {}},
        {"try_lock_shared_until",
         true,
         [later](timed_m& m, token t) { return m.try_lock_shared_until(later(), t); },
         {}},
        {"try_lock_shared_until an xtime",
         true,
         [](timed_m& m, token t) { return m.try_lock_shared_until(torqa::xtime_after(std::chrono::seconds(60)), t); },
         {}},
    };
}

// Held exclusively by another thread, `m` keeps out a lock with a token
// until a stop ends it, holding nothing: the holder's release leaves the
// mutex free, and a lock with a token gets it then.
template <class M, class Lock> void expect_lock_ended_by_a_stop(bool shared, const Lock& lock)
{
    M m;
    event taken;
    event release;
    test_thread holder([&] {
        m.lock();
        taken.set();
        release.wait();
        m.unlock();
    });
    ASSERT_TRUE(taken.wait());
    sync_test::expect_ended_by_a_stop([&](const torqa::stop_token& token) { return lock(m, token); });
    release.set();
    EXPECT_TRUE(holder.join());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    torqa::stop_source source;
    ASSERT_TRUE(lock(m, source.get_token()));
    bool reader_got_in = !shared;
    test_thread reader([&] {
        reader_got_in = m.try_lock_shared();
        if (reader_got_in) {
            m.unlock_shared();
        }
    });
    EXPECT_TRUE(reader.join());
    EXPECT_EQ(reader_got_in, shared) << "held the way it was asked for";
    if (shared) {
        m.unlock_shared();
    } else {
        m.unlock();
    }
}

TEST(shared_timed_mutex, a_stop_ends_each_lock_with_a_token_holding_nothing)
{
    for (const token_lock& row : token_locks()) {
        SCOPED_TRACE(row.what);
        expect_lock_ended_by_a_stop<torqa::shared_timed_mutex>(row.shared, row.timed);
        if (row.plain) {
            expect_lock_ended_by_a_stop<torqa::shared_mutex>(row.shared, row.plain);
        }
    }
}

TEST(shared_timed_mutex, a_writer_that_times_out_lets_the_readers_queued_behind_it_in)
{
    torqa::shared_timed_mutex m;
    holding_thread<torqa::shared_timed_mutex> reader(m, true);
    std::atomic<bool> gave_up{false};
    test_thread writer([&] { gave_up.store(!m.try_lock_for(std::chrono::milliseconds(300))); });
    EXPECT_TRUE(writer_queued(m));
    queued_thread<torqa::shared_timed_mutex> late_reader(m, true);
    EXPECT_TRUE(late_reader.got_within(bound_ms));
    EXPECT_TRUE(writer.join());
    EXPECT_TRUE(gave_up.load());
    EXPECT_TRUE(late_reader.join());
    EXPECT_TRUE(reader.join());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Each timed form, exclusive and shared, against a holder that never lets
// go: false, never before the deadline by the caller's own clock, and
// blocked rather than spinning meanwhile.
TEST(shared_timed_mutex, timed_forms_give_up_at_the_deadline_by_the_callers_clock_and_block_meanwhile)
{
    using namespace std::chrono;
    torqa::shared_timed_mutex m;
    holding_thread<torqa::shared_timed_mutex> writer(m, false);
    const milliseconds wait(150);
    const long long cpu_before = sync_test::thread_cpu_ms();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        const auto steady_start = steady_clock::now();
        EXPECT_FALSE(shared ? m.try_lock_shared_for(wait) : m.try_lock_for(wait));
        EXPECT_GE(steady_clock::now() - steady_start, wait);

        const auto system_deadline = system_clock::now() + wait;
        EXPECT_FALSE(shared ? m.try_lock_shared_until(system_deadline) : m.try_lock_until(system_deadline));
        EXPECT_GE(system_clock::now(), system_deadline);

        const torqa::xtime deadline = torqa::xtime_after(wait);
        EXPECT_FALSE(shared ? m.try_lock_shared_until(deadline) : m.try_lock_until(deadline));
        EXPECT_GE(torqa::xtime_compare(torqa::xtime_now(), deadline), 0);

        typename torqa::shared_timed_mutex::shared_holder past(m, torqa::xtime{0, 0});
        EXPECT_FALSE(past);
    }
    EXPECT_LT(sync_test::thread_cpu_ms() - cpu_before, 6 * wait.count() / 2);
    EXPECT_TRUE(writer.join());
}

TEST(shared_timed_mutex, a_timed_lock_gets_in_when_the_holder_releases_before_the_deadline)
{
    torqa::shared_timed_mutex m;
    m.lock();
    std::atomic<int> got{0};
    test_thread shared_waiter([&] {
        if (m.try_lock_shared_for(std::chrono::milliseconds(bound_ms))) {
            got.fetch_add(1);
            m.unlock_shared();
        }
    });
    test_thread exclusive_waiter([&] {
        typename torqa::shared_timed_mutex::holder h(m, std::chrono::milliseconds(bound_ms));
        if (h) {
            got.fetch_add(1);
        }
    });
    Sleep(held_ms);
    m.unlock();
    EXPECT_TRUE(shared_waiter.join());
    EXPECT_TRUE(exclusive_waiter.join());
    EXPECT_EQ(got.load(), 2);
}

} // namespace

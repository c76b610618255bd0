// The debug build's lock checks over the reader-writer mutexes: an order
// cycle is reported only where, at each of its mutexes, a hold and a take
// are not both shared; a thread's second lock of one either way is a relock;
// destroying one held either way is reported.
#include <torqa/mutex.hpp>
#include <torqa/shared_mutex.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

enum class mode { shared, exclusive };

template <class M> void take(M& m, mode how)
{
    if (how == mode::shared) {
        m.lock_shared();
    } else {
        m.lock();
    }
}

template <class M> void give_back(M& m, mode how)
{
    if (how == mode::shared) {
        m.unlock_shared();
    } else {
        m.unlock();
    }
}

class shared_lock_check : public ::testing::Test {
protected:
    // How many reports begin with `kind`; the rest of a report's text names
    // threads and addresses.
    int reported(const std::string& kind) const
    {
        int count = 0;
        for (const std::string& text : m_recorder.expressions()) {
            count += text.rfind(kind, 0) == 0 ? 1 : 0;
        }
        return count;
    }
    int reports() const { return int(m_recorder.expressions().size()); }

    torqa_test::assertion_recorder m_recorder;
};

// Two threads, one after the other so that nothing deadlocks: the first
// takes A then B, the second B then A, each in the modes of the row.
TEST_F(shared_lock_check, an_order_cycle_is_reported_unless_readers_alone_meet_at_one_of_its_mutexes)
{
    struct row {
        const char* name;
        mode first_holds_a;
        mode first_takes_b;
        mode second_holds_b;
        mode second_takes_a;
        bool reported;
    };
    const mode s = mode::shared;
    const mode x = mode::exclusive;
    const row table[] = {
        {"writers only", x, x, x, x, true},
        {"a reader against a writer at each mutex", x, s, x, s, true},
        {"readers hold, writers take", s, x, s, x, true},
        {"one thread writes both, the other reads both", x, x, s, s, true},
        {"one thread reads both, the other writes both", s, s, x, x, true},
        {"readers only", s, s, s, s, false},
        {"readers meet at A", s, x, x, s, false},
        {"readers meet at B", x, s, s, x, false},
        {"readers meet at A, a reader takes B from a writer", s, s, x, s, false},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.name);
        m_recorder.clear();
        torqa::shared_mutex a;
        torqa::shared_mutex b;
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            take(a, r.first_holds_a);
            take(b, r.first_takes_b);
            give_back(b, r.first_takes_b);
            give_back(a, r.first_holds_a);
        }));
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            take(b, r.second_holds_b);
            take(a, r.second_takes_a);
            give_back(a, r.second_takes_a);
            give_back(b, r.second_holds_b);
        }));
        EXPECT_EQ(reported("lock order inversion"), r.reported ? 1 : 0);
        EXPECT_EQ(reports(), r.reported ? 1 : 0);
    }
}

// Threads one after the other, each taking and giving back mutexes in
// the modes of its steps and then giving back what it still holds. Each pair
// of modes in which an order was made is a fact of its own, and each hold
// keeps its mode when an earlier one is given back first.
TEST_F(shared_lock_check, an_order_cycle_is_decided_on_the_pairs_of_modes_actually_seen)
{
    struct step {
        int mutex;
        mode how;
        bool take;
    };
    struct row {
        const char* name;
        std::vector<std::vector<step>> threads;
        bool reported;
    };
    const mode s = mode::shared;
    const mode x = mode::exclusive;
    const row table[] = {
        {"A(x)->B(s) and A(s)->B(x) are not A(x)->B(x): readers meet at one end of each",
         {{{0, x, true}, {1, s, true}}, {{0, s, true}, {1, x, true}}, {{1, s, true}, {0, s, true}}},
         false},
        {"an order made again in a new mode has that mode too",
         {{{0, s, true}, {1, s, true}}, {{0, x, true}, {1, x, true}}, {{1, s, true}, {0, s, true}}},
         true},
        {"a shared hold stays shared when an exclusive one before it is given back",
         {{{0, x, true}, {1, s, true}, {0, x, false}, {2, s, true}}, {{2, x, true}, {1, s, true}}},
         false},
        {"an exclusive hold stays exclusive when a shared one before it is given back",
         {{{0, s, true}, {1, x, true}, {0, s, false}, {2, s, true}}, {{2, x, true}, {1, s, true}}},
         true},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.name);
        m_recorder.clear();
        torqa::shared_mutex mutexes[3];
        for (const std::vector<step>& steps : r.threads) {
            ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
                std::vector<std::pair<int, mode>> held;
                for (const step& st : steps) {
                    if (st.take) {
                        take(mutexes[st.mutex], st.how);
                        held.emplace_back(st.mutex, st.how);
                    } else {
                        give_back(mutexes[st.mutex], st.how);
                        held.erase(std::find(held.begin(), held.end(), std::make_pair(st.mutex, st.how)));
                    }
                }
                for (auto it = held.rbegin(); it != held.rend(); ++it) {
                    give_back(mutexes[it->first], it->second);
                }
            }));
        }
        EXPECT_EQ(reported("lock order inversion"), r.reported ? 1 : 0);
        EXPECT_EQ(reports(), r.reported ? 1 : 0);
    }
}

// Both kinds are named at their own address, as every other kind is.
TEST_F(shared_lock_check, a_report_names_the_mutex_at_its_own_address)
{
    const auto relock_of = [this](auto& m) {
        m_recorder.clear();
        m.lock_shared();
        EXPECT_FALSE(m.try_lock());
        m.unlock_shared();
        ASSERT_EQ(reports(), 1);
        const std::string first = "relock: thread " + std::to_string(GetCurrentThreadId()) +
                                  " locks non-recursive mutex " + mutex_test::named(&m) + ", which it holds already";
        EXPECT_EQ(m_recorder.expressions()[0].substr(0, first.size()), first);
    };
    torqa::shared_mutex plain;
    relock_of(plain);
    torqa::shared_timed_mutex timed;
    relock_of(timed);
}

// A cycle through a plain mutex and a reader: the plain mutex is a wait
// point for both threads, so the reader's take closes a deadlock with a
// writer's hold.
TEST_F(shared_lock_check, a_cycle_through_a_plain_mutex_and_a_reader_is_reported)
{
    torqa::mutex plain;
    torqa::shared_mutex rw;
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        const torqa::mutex::holder p(plain);
        const torqa::shared_mutex::shared_holder r(rw);
    }));
    ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
        const torqa::shared_mutex::holder w(rw);
        const torqa::mutex::holder p(plain);
    }));
    EXPECT_EQ(reported("lock order inversion"), 1);
    EXPECT_EQ(reports(), 1);
}

// Shared to exclusive, exclusive to shared and shared to shared by one
// thread: each second lock is reported as a relock. The try forms show it
// without deadlocking the test; each gives the answer it would give another
// thread.
TEST_F(shared_lock_check, a_second_lock_either_way_by_a_holder_is_a_relock)
{
    torqa::shared_timed_mutex m;
    m.lock_shared();
    EXPECT_FALSE(m.try_lock());
    EXPECT_EQ(reported("relock"), 1);
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_EQ(reported("relock"), 2);
    m.unlock_shared();
    m.unlock_shared();
    m.lock();
    EXPECT_FALSE(m.try_lock_shared_for(std::chrono::milliseconds(1)));
    EXPECT_EQ(reported("relock"), 3);
    m.unlock();
    EXPECT_EQ(reports(), 3);
    // The holds all ended: a fresh lock is no relock.
    m.lock_shared();
    m.unlock_shared();
    EXPECT_EQ(reports(), 3);
}

// A report names the lines of the caller's code that took each hold it
// cites, through the direct members and the shared holder alike, and the
// mutex by its debug name.
TEST_F(shared_lock_check, a_report_names_the_lines_and_the_name_of_a_reader_writer_mutex)
{
    const mutex_test::report_recorder whole;
    torqa::shared_timed_mutex m;
    m.set_debug_name("index.guard");
    const unsigned held_at = __LINE__ + 1;
    torqa::shared_timed_mutex::shared_holder reader(m);
    const unsigned relocked_at = __LINE__ + 1;
    EXPECT_FALSE(m.try_lock_for(std::chrono::milliseconds(1)));
    const unsigned retried_at = __LINE__ + 1;
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    ASSERT_EQ(whole.texts().size(), 2u);
    const std::string here = std::string(__FILE__) + ":";
    for (const auto& [report, line] :
         {std::pair<std::size_t, unsigned>{0, relocked_at}, {0, held_at}, {1, retried_at}, {1, held_at}}) {
        const std::string text = whole.texts()[report];
        EXPECT_NE(text.find(here + std::to_string(line)), std::string::npos) << line << "\n" << text;
        EXPECT_NE(text.find("index.guard"), std::string::npos) << text;
    }
}

TEST_F(shared_lock_check, destroying_one_held_either_way_is_reported)
{
    for (const mode how : {mode::shared, mode::exclusive}) {
        m_recorder.clear();
        alignas(torqa::shared_mutex) unsigned char storage[sizeof(torqa::shared_mutex)];
        auto* const m = new (storage) torqa::shared_mutex;
        take(*m, how);
        m->~shared_mutex();
        EXPECT_EQ(reported("destroyed while held"), 1);
        EXPECT_EQ(reports(), 1);
        // The record forgot the hold: a mutex built in the same storage is
        // free of it.
        m_recorder.clear();
        auto* const again = new (storage) torqa::shared_mutex;
        again->lock();
        again->unlock();
        again->~shared_mutex();
        EXPECT_EQ(reports(), 0);
    }
}

} // namespace

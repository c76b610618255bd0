// Every failure point of every operation that can fail: each row fails the
// 1st, 2nd, ... call of every class of resource call until the operation
// completes, and every run must give the operation's documented outcome and
// leave nothing behind.
#include <torqa/barrier.hpp>
#include <torqa/channel.hpp>
#include <torqa/condition.hpp>
#include <torqa/latch.hpp>
#include <torqa/exit_hooks.hpp>
#include <torqa/future.hpp>
#include <torqa/jthread.hpp>
#include <torqa/lock.hpp>
#include <torqa/mutex.hpp>
#include <torqa/once.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/stop_token.hpp>
#include <torqa/thread.hpp>
#include <torqa/thread_pool.hpp>
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "sweep.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using torqa_test::attempt;
using torqa_test::outcome;
using torqa_test::reported;
using torqa_test::resource_account;
using torqa_test::resource_call;
using torqa_test::result_of;
using torqa_test::run_on_new_thread;
using torqa_test::sweep_patience_ms;
using torqa_test::sweep_row;
using torqa_test::thrown_by;

const std::set<outcome> resource_error{"thread_resource_error"};
const std::set<outcome> set_false{"false"};
// A failure at the thread's exit, once the operation has reported success,
// has nobody left to report to.
const std::set<outcome> set_false_or_at_exit{"false", "done"};

// The classes of calls that starting a thread makes: the start handshake's
// objects, the OS thread and the copy of the callable, which fails with
// `allocation`. In a debug build the lock checks keep a record for each
// thread that locks, in its TLS slot; a thread with no room for one goes
// unchecked, and nothing else changes.
std::map<resource_call, std::set<outcome>> starting_a_thread(std::set<outcome> allocation)
{
    std::map<resource_call, std::set<outcome>> failures{{resource_call::allocation, std::move(allocation)},
                                                        {resource_call::semaphore, resource_error},
                                                        {resource_call::thread_start, resource_error}};
#ifndef NDEBUG
    failures[resource_call::tls_store] = {"done"};
#endif
    return failures;
}

// Counts, for the test, what the threads and exit work of a run did; read
// once the threads have ended.
struct tally {
    static LONG runs;
    static LONG cleanups;
    static LONG exit_calls;
    static void reset() { runs = cleanups = exit_calls = 0; }
};
LONG tally::runs = 0;
LONG tally::cleanups = 0;
LONG tally::exit_calls = 0;

void count_cleanup(void*)
{
    InterlockedIncrement(&tally::cleanups);
}

void count_exit_call()
{
    InterlockedIncrement(&tally::exit_calls);
}

void count_run()
{
    InterlockedIncrement(&tally::runs);
}

// A thread's work held on the heap by its wrapper. Its copy stands for the
// allocation of the wrapper's copy on the new thread, which the test
// program's own instance of the wrapper template makes.
class counted_work {
public:
    explicit counted_work(resource_account& account)
        : m_account(&account)
    {
    }
    counted_work(const counted_work& other)
        : m_account(other.m_account)
    {
        if (m_account->counts_as_failing(resource_call::allocation)) {
            throw std::bad_alloc();
        }
    }
    counted_work& operator=(const counted_work&) = delete;
    void operator()() const { count_run(); }

private:
    resource_account* m_account;
};

// An object whose instances are counted, to see that every one is deleted.
struct tracked {
    static LONG live;
    tracked() { InterlockedIncrement(&live); }
    ~tracked() { InterlockedDecrement(&live); }
};
LONG tracked::live = 0;

template <class Mutex> sweep_row mutex_row(const char* name, resource_call which)
{
    return {name,
            [](resource_account& account) {
                std::optional<Mutex> m;
                const outcome got = attempt(account, [&] { m.emplace(); });
                if (m) {
                    torqa::lock_holder<Mutex> holder(*m);
                    EXPECT_NE(static_cast<const void*>(holder), nullptr);
                }
                return got;
            },
            {{which, resource_error}}};
}

// The reader-writer kinds make two semaphores and their gate's storage.
template <class Mutex> sweep_row shared_mutex_row(const char* name)
{
    return {name,
            [](resource_account& account) {
                std::optional<Mutex> m;
                const outcome got = attempt(account, [&] { m.emplace(); });
                if (m) {
                    {
                        const typename Mutex::shared_holder reader(*m);
                        EXPECT_NE(static_cast<const void*>(reader), nullptr);
                    }
                    const typename Mutex::holder writer(*m);
                    EXPECT_NE(static_cast<const void*>(writer), nullptr);
                }
                return got;
            },
            {{resource_call::semaphore, resource_error}, {resource_call::allocation, resource_error}}};
}

sweep_row semaphore_row()
{
    return {"counting_semaphore",
            [](resource_account& account) {
                std::optional<torqa::counting_semaphore<2>> s;
                const outcome got = attempt(account, [&] { s.emplace(1); });
                if (s) {
                    EXPECT_TRUE(s->try_acquire());
                    EXPECT_FALSE(s->try_acquire_for(std::chrono::milliseconds(0)));
                    s->release();
                }
                return got;
            },
            {{resource_call::semaphore, resource_error}}};
}

sweep_row latch_row()
{
    return {"latch",
            [](resource_account& account) {
                std::optional<torqa::latch> l;
                const outcome got = attempt(account, [&] { l.emplace(1); });
                if (l) {
                    EXPECT_FALSE(l->wait_for(std::chrono::milliseconds(0)));
                    l->count_down();
                    EXPECT_TRUE(l->try_wait());
                }
                return got;
            },
            {{resource_call::semaphore, resource_error}}};
}

sweep_row barrier_row()
{
    return {"barrier",
            [](resource_account& account) {
                std::optional<torqa::barrier<>> b;
                const outcome got = attempt(account, [&] { b.emplace(1); });
                if (b) {
                    b->arrive_and_wait();
                }
                return got;
            },
            {{resource_call::semaphore, resource_error}, {resource_call::allocation, resource_error}}};
}

// A channel makes its mutex and two conditions, bounded or not.
template <class Capacity> sweep_row channel_row(const char* name, Capacity capacity)
{
    return {name,
            [capacity](resource_account& account) {
                std::optional<torqa::channel<int>> c;
                const outcome got = attempt(account, [&] { c.emplace(capacity); });
                if (c) {
                    EXPECT_TRUE(c->try_push(1));
                    EXPECT_EQ(c->pop_for(std::chrono::milliseconds(0)), 1);
                    EXPECT_FALSE(c->pop_for(std::chrono::milliseconds(0)).has_value());
                }
                return got;
            },
            {{resource_call::allocation, resource_error}, {resource_call::semaphore, resource_error}}};
}

sweep_row condition_row()
{
    return {"condition",
            [](resource_account& account) {
                std::optional<torqa::condition> cond;
                const outcome got = attempt(account, [&] { cond.emplace(); });
                if (cond) {
                    torqa::mutex m;
                    torqa::lock_holder<torqa::mutex> holder(m);
                    cond->notify_one();
                    EXPECT_FALSE(cond->timed_wait(holder, torqa_test::from_now(0)));
                    EXPECT_NE(static_cast<const void*>(holder), nullptr);
                }
                return got;
            },
            {{resource_call::semaphore, resource_error}, {resource_call::allocation, resource_error}}};
}

// The start handshake's objects, the OS thread and the copy on the new
// thread: a failure of any of them, and the callable never runs.
sweep_row thread_row()
{
    return {"thread",
            [](resource_account& account) {
                tally::reset();
                const torqa::function0<void> work{counted_work(account)};
                std::optional<torqa::thread> started;
                const outcome got = attempt(account, [&] { started.emplace(work); });
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                if (started) {
                    started->join();
                }
                EXPECT_EQ(tally::runs, got == "done" ? 1 : 0);
                return got;
            },
            starting_a_thread(resource_error)};
}

sweep_row thread_group_row()
{
    return {"thread_group",
            [](resource_account& account) {
                std::optional<torqa::thread_group> group;
                const outcome got = attempt(account, [&] { group.emplace(); });
                if (group) {
                    tally::reset();
                    group->create_thread(&count_run);
                    group->join_all();
                    EXPECT_EQ(tally::runs, 1);
                }
                return got;
            },
            {{resource_call::allocation, resource_error}}};
}

// The thread object, its start and the list entry. A thread that started
// before the list entry failed goes on, detached; the group stays as it was.
sweep_row create_thread_row()
{
    return {"thread_group::create_thread",
            [](resource_account& account) {
                torqa::thread_group group;
                tally::reset();
                const torqa::function0<void> work{counted_work(account)};
                const outcome got = attempt(account, [&] { group.create_thread(work); });
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                // Only a failed list entry leaves a thread that ran.
                const LONG runs = tally::runs;
                if (got == "done") {
                    EXPECT_EQ(runs, 1);
                } else {
                    EXPECT_LE(runs, got == "bad_alloc" ? 1 : 0);
                }
                group.create_thread(work);
                group.join_all();
                EXPECT_EQ(tally::runs, runs + 1);
                return got;
            },
            starting_a_thread({"bad_alloc", "thread_resource_error"})};
}

// On failure the caller still owns the thread.
sweep_row add_thread_row()
{
    return {"thread_group::add_thread",
            [](resource_account& account) {
                torqa::thread_group group;
                tally::reset();
                torqa::thread* const member = new torqa::thread(&count_run);
                // Its own exit work is done before the failing starts.
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                const outcome got = attempt(account, [&] { group.add_thread(member); });
                if (got == "done") {
                    account.hand_over(member);
                } else {
                    member->join();
                    delete member;
                }
                group.join_all();
                EXPECT_EQ(tally::runs, 1);
                return got;
            },
            {{resource_call::allocation, {"bad_alloc"}}}};
}

sweep_row tss_row()
{
    return {"detail::tss",
            [](resource_account& account) {
                std::optional<torqa::detail::tss> slot;
                const outcome got = attempt(account, [&] { slot.emplace(&count_cleanup); });
                if (slot) {
                    int value = 0;
                    EXPECT_TRUE(run_on_new_thread([&] { EXPECT_TRUE(slot->set(&value)); }, sweep_patience_ms));
                }
                return got;
            },
            {{resource_call::tls_index, resource_error}}};
}

// What a thread stored before the set under test.
enum class earlier { nothing, other_slot, same_slot };

// A set on a new thread, failing anywhere from the set to the end of the
// thread's exit work. After a failed set the slot keeps its earlier value,
// and a second set stores the value; each value held when the thread ends is
// cleaned up once.
sweep_row tss_set_row(const char* name, bool with_cleanup, earlier stored, bool store_null,
                      std::map<resource_call, std::set<outcome>> failures)
{
    return {name,
            [=](resource_account& account) {
                tally::reset();
                void (*const cleanup)(void*) = with_cleanup ? &count_cleanup : nullptr;
                torqa::detail::tss slot(cleanup);
                torqa::detail::tss other(cleanup);
                int first = 0;
                int second = 0;
                void* const value = store_null ? nullptr : &second;
                outcome got;
                EXPECT_TRUE(run_on_new_thread(
                    [&] {
                        if (stored != earlier::nothing) {
                            ASSERT_TRUE((stored == earlier::same_slot ? slot : other).set(&first));
                        }
                        void* const before = slot.get();
                        account.fail_from_here();
                        got = reported(account, result_of(slot.set(value)));
                        if (got != "done") {
                            EXPECT_EQ(slot.get(), before);
                            EXPECT_TRUE(slot.set(value));
                        }
                        EXPECT_EQ(slot.get(), value);
                    },
                    sweep_patience_ms));
                account.stop_failing();
                const LONG held_at_end = LONG(value != nullptr) + LONG(stored == earlier::other_slot);
                EXPECT_EQ(tally::cleanups, with_cleanup ? held_at_end : 0);
                return got;
            },
            std::move(failures)};
}

// thread_slot's reset and release on a new thread, failing anywhere up to the
// end of its exit work; every object is deleted exactly once. A thread that
// holds one already has its registry, and allocates nothing more.
template <class Operation> sweep_row thread_slot_row(const char* name, bool holds_one, Operation operation)
{
    std::map<resource_call, std::set<outcome>> failures{{resource_call::tls_store, {"thread_resource_error", "done"}}};
    if (!holds_one) {
        failures[resource_call::allocation] = resource_error;
    }
    return {name,
            [=](resource_account& account) {
                outcome got;
                {
                    torqa::thread_slot<tracked> slot;
                    EXPECT_TRUE(run_on_new_thread(
                        [&] {
                            if (holds_one) {
                                slot.reset(new tracked);
                            }
                            tracked* const before = slot.get();
                            account.fail_from_here();
                            got = reported(account, thrown_by([&] { operation(slot); }));
                            if (got != "done") {
                                EXPECT_EQ(slot.get(), before);
                            }
                        },
                        sweep_patience_ms));
                    account.stop_failing();
                }
                EXPECT_EQ(tracked::live, 0);
                return got;
            },
            failures};
}

// A registration on a new thread, failing anywhere up to the end of the
// thread's exit work; the functions registered run once each. With
// `as_callable`, the registration is of a callable that owns a token, which
// is gone once the thread has ended, whether the callable ran or not.
sweep_row on_thread_exit_row(const char* name, bool registered_before, bool as_callable = false)
{
    return {name,
            [=](resource_account& account) {
                tally::reset();
                outcome got;
                const auto token = std::make_shared<int>(0);
                EXPECT_TRUE(run_on_new_thread(
                    [&] {
                        if (registered_before) {
                            ASSERT_EQ(on_thread_exit(&count_exit_call), 0);
                        }
                        account.fail_from_here();
                        const std::int32_t res = as_callable ? torqa::on_thread_exit([token] { count_exit_call(); })
                                                             : on_thread_exit(&count_exit_call);
                        EXPECT_TRUE(res == 0 || res == -1) << res;
                        got = reported(account, res == 0 ? "done" : std::to_string(res));
                    },
                    sweep_patience_ms));
                account.stop_failing();
                EXPECT_EQ(tally::exit_calls, LONG(registered_before) + LONG(got == "done"));
                EXPECT_EQ(token.use_count(), 1);
                return got;
            },
            {{resource_call::allocation, {"-1"}}, {resource_call::tls_store, {"-1", "done"}}}};
}

// Exit work that stores a value and registers an exit function itself:
// what it got, read once its thread has ended.
torqa::detail::tss* higher_slot = nullptr;
int stored_at_exit = 0;
outcome exit_work_got;

void store_late()
{
    exit_work_got = higher_slot->set(&stored_at_exit) ? "done" : "set false at exit";
}

void store_from_cleanup(void* value)
{
    count_cleanup(value);
    store_late();
}

void register_from_exit()
{
    count_exit_call();
    exit_work_got = on_thread_exit(&count_exit_call) == 0 ? "done" : "-1 at exit";
}

// Registers `exit_work` on a new thread, failing anywhere from the
// registration to the end of the thread's exit; the outcome is the
// registration's failure, or what the exit work got.
outcome registered_exit_work(resource_account& account, void (*exit_work)())
{
    exit_work_got = "not run";
    std::int32_t res = 0;
    EXPECT_TRUE(run_on_new_thread(
        [&] {
            account.fail_from_here();
            res = on_thread_exit(exit_work);
            reported(account, res == 0 ? "done" : "-1");
        },
        sweep_patience_ms));
    account.stop_failing();
    if (res != 0) {
        EXPECT_EQ(exit_work_got, "not run");
        return std::to_string(res);
    }
    return exit_work_got;
}

// An exit function that stores a value with a cleanup, on a thread that had
// stored none: the late cleanup run, after every exit function, cleans it up.
sweep_row store_from_exit_function_row()
{
    return {"set with a cleanup from an exit function",
            [](resource_account& account) {
                tally::reset();
                torqa::detail::tss late(&count_cleanup);
                higher_slot = &late;
                const outcome got = registered_exit_work(account, &store_late);
                EXPECT_EQ(tally::cleanups, got == "done" ? 1 : 0);
                return got;
            },
            {{resource_call::allocation, {"-1", "set false at exit"}},
             {resource_call::tls_store, {"-1", "set false at exit", "done"}}}};
}

// A cleanup that stores into a higher slot, which the same cleanup run then
// cleans up; failing anywhere from the first set to the thread's end.
sweep_row store_at_exit_row()
{
    return {"set from a cleanup at thread exit",
            [](resource_account& account) {
                tally::reset();
                exit_work_got = "not run";
                torqa::detail::tss lower(&store_from_cleanup);
                torqa::detail::tss higher(&count_cleanup);
                higher_slot = &higher;
                int value = 0;
                outcome got;
                EXPECT_TRUE(run_on_new_thread(
                    [&] {
                        account.fail_from_here();
                        got = reported(account, result_of(lower.set(&value)));
                        if (got != "done") {
                            EXPECT_TRUE(lower.set(&value));
                        }
                    },
                    sweep_patience_ms));
                account.stop_failing();
                EXPECT_EQ(tally::cleanups, exit_work_got == "done" ? 2 : 1);
                return got == "done" ? exit_work_got : got;
            },
            {{resource_call::allocation, {"false", "set false at exit"}},
             {resource_call::tls_store, {"false", "set false at exit", "done"}}}};
}

// An exit function that registers another, which is accepted and never
// called.
sweep_row register_at_exit_row()
{
    return {"on_thread_exit from an exit function",
            [](resource_account& account) {
                tally::reset();
                const outcome got = registered_exit_work(account, &register_from_exit);
                EXPECT_EQ(tally::exit_calls, got == "-1" ? 0 : 1);
                return got;
            },
            {{resource_call::allocation, {"-1", "-1 at exit"}}, {resource_call::tls_store, {"-1", "done"}}}};
}

void counted_routine()
{
    count_run();
}

// The routine makes resource calls of its own.
void routine_with_mutexes()
{
    torqa::try_mutex kernel;
    torqa::mutex section;
    count_run();
}

void call_with_routine(void (*routine)(), std::int32_t& flag)
{
    torqa::call_once(routine, flag);
}

// The form with any callable and its arguments.
void call_with_callable(void (*routine)(), std::int32_t& flag)
{
    torqa::call_once(
        flag, [](void (*run)(), int times) { run(), (void)times; }, routine, 1);
}

// A failure leaves the flag 0 and the routine not run to its end; the next
// call runs it.
sweep_row call_once_row(const char* name, void (*call)(void (*)(), std::int32_t&), void (*routine)(),
                        std::map<resource_call, std::set<outcome>> failures)
{
    return {name,
            [=](resource_account& account) {
                tally::reset();
                std::int32_t flag = 0;
                const outcome got = attempt(account, [&] { call(routine, flag); });
                if (got != "done") {
                    EXPECT_EQ(flag, 0);
                    EXPECT_EQ(tally::runs, 0);
                    call(routine, flag);
                }
                EXPECT_NE(flag, 0);
                EXPECT_EQ(tally::runs, 1);
                return got;
            },
            std::move(failures)};
}

// A thread whose work stores a slot value with a cleanup and registers an
// exit function, failing anywhere from its start to the end of its exit
// work. The outcome is the first failure seen: the constructor's, the set's
// or the registration's.
sweep_row thread_with_exit_work_row()
{
    struct work {
        torqa::detail::tss* slot;
        int* value;
        outcome* got;
        void operator()() const
        {
            if (!slot->set(value)) {
                *got = "set false";
                EXPECT_TRUE(slot->set(value));
            }
            if (on_thread_exit(&count_exit_call) != 0) {
                if (*got == "done") {
                    *got = "on_thread_exit -1";
                }
                EXPECT_EQ(on_thread_exit(&count_exit_call), 0);
            }
        }
    };
    return {"thread with slot and exit work",
            [](resource_account& account) {
                tally::reset();
                torqa::detail::tss slot(&count_cleanup);
                int value = 0;
                outcome inside = "done";
                const torqa::function0<void> body{work{&slot, &value, &inside}};
                std::optional<torqa::thread> started;
                account.fail_from_here();
                outcome got = thrown_by([&] { started.emplace(body); });
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                account.stop_failing();
                if (started) {
                    started->join();
                    got = inside;
                }
                EXPECT_EQ(tally::cleanups, started ? 1 : 0);
                EXPECT_EQ(tally::exit_calls, started ? 1 : 0);
                return got;
            },
            [] {
                auto failures = starting_a_thread({"thread_resource_error", "set false", "on_thread_exit -1"});
                failures[resource_call::tls_store] = {"set false", "on_thread_exit -1", "done"};
                return failures;
            }()};
}

// Work that can only be moved, with an argument that can only be moved: the
// creator owns both until the start has succeeded, so a failure frees them
// without running the work.
sweep_row move_only_thread_row()
{
    struct work {
        std::unique_ptr<tracked> owned;
        void operator()(std::unique_ptr<tracked> argument) const
        {
            EXPECT_NE(argument, nullptr);
            count_run();
        }
    };
    return {"thread from move-only work with arguments",
            [](resource_account& account) {
                tally::reset();
                std::optional<torqa::thread> started;
                const outcome got = attempt(
                    account, [&] { started.emplace(work{std::make_unique<tracked>()}, std::make_unique<tracked>()); });
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                if (started) {
                    started->join();
                }
                EXPECT_EQ(tally::runs, got == "done" ? 1 : 0);
                EXPECT_EQ(tracked::live, 0);
                return got;
            },
            starting_a_thread(resource_error)};
}

// A slot whose cleanup keeps state: the thread's object travels in a box
// with the cleanup. A failed reset hands the object to the cleanup.
sweep_row stateful_cleanup_row()
{
    struct counting_delete {
        std::shared_ptr<LONG> deletions = std::make_shared<LONG>(0);
        void operator()(tracked* value) const
        {
            InterlockedIncrement(deletions.get());
            delete value;
        }
    };
    return {
        "basic_thread_slot::reset with a cleanup that keeps state",
        [](resource_account& account) {
            outcome got;
            const counting_delete cleanup;
            {
                torqa::basic_thread_slot<tracked, counting_delete> slot(cleanup);
                EXPECT_TRUE(run_on_new_thread(
                    [&] {
                        account.fail_from_here();
                        got = reported(account, thrown_by([&] { slot.reset(new tracked); }));
                        if (got != "done") {
                            EXPECT_EQ(slot.get(), nullptr);
                        }
                    },
                    sweep_patience_ms));
                account.stop_failing();
            }
            EXPECT_EQ(*cleanup.deletions, 1);
            EXPECT_EQ(tracked::live, 0);
            return got;
        },
        {{resource_call::allocation, resource_error}, {resource_call::tls_store, {"thread_resource_error", "done"}}}};
}

// Naming a thread widens the name into storage of its own. The named thread
// waits in its work until the failing window has closed: its end makes calls
// of its own (the lock checks free the thread's record), which must not fall
// in the window.
sweep_row set_name_row()
{
    return {"thread::set_name",
            [](resource_account& account) {
                const HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                const HANDLE go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                torqa::thread named([running, go_on] {
                    SetEvent(running);
                    WaitForSingleObject(go_on, INFINITE);
                    count_run();
                });
                WaitForSingleObject(running, INFINITE);
                account.fail_from_here();
                const outcome got = result_of(named.set_name("sweep"));
                account.stop_failing();
                SetEvent(go_on);
                named.join();
                CloseHandle(running);
                CloseHandle(go_on);
                return got;
            },
            {{resource_call::name_storage, {"false"}}}};
}

// A stop state: its storage, the event its sleepers wait on and the
// semaphore a callback's destructor waits on.
std::map<resource_call, std::set<outcome>> making_a_stop_state()
{
    return {{resource_call::allocation, resource_error},
            {resource_call::semaphore, resource_error},
            {resource_call::event, resource_error}};
}

sweep_row stop_source_row()
{
    return {"stop_source",
            [](resource_account& account) {
                std::optional<torqa::stop_source> source;
                const outcome got = attempt(account, [&] { source.emplace(); });
                if (source) {
                    EXPECT_TRUE(source->request_stop());
                    EXPECT_TRUE(source->get_token().stop_requested());
                }
                return got;
            },
            making_a_stop_state()};
}

// Registration only links the callback into its state: it cannot fail.
sweep_row stop_callback_row()
{
    return {"stop_callback",
            [](resource_account& account) {
                torqa::stop_source source;
                int runs = 0;
                account.fail_from_here();
                {
                    const torqa::stop_callback before(source.get_token(), [&] { ++runs; });
                    source.request_stop();
                    const torqa::stop_callback after(source.get_token(), [&] { ++runs; });
                }
                account.stop_failing();
                EXPECT_EQ(runs, 2);
                return outcome("done");
            },
            {}};
}

// The stop state and the start, which hands the thread its token.
sweep_row jthread_row()
{
    return {"jthread",
            [](resource_account& account) {
                tally::reset();
                std::optional<torqa::jthread> started;
                const outcome got = attempt(account, [&] {
                    started.emplace([](const torqa::stop_token& token) {
                        EXPECT_TRUE(token.stop_possible());
                        count_run();
                    });
                });
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                started.reset();
                EXPECT_EQ(tally::runs, got == "done" ? 1 : 0);
                return got;
            },
            [] {
                auto failures = starting_a_thread(resource_error);
                failures.merge(making_a_stop_state());
                return failures;
            }()};
}

// The handle it waits on without the group's mutex; a failure joins nothing.
sweep_row try_join_all_row()
{
    return {"thread_group::try_join_all_for",
            [](resource_account& account) {
                torqa::thread_group group;
                tally::reset();
                torqa::thread* const member = group.create_thread(&count_run);
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                const outcome got = attempt(account, [&] {
                    EXPECT_TRUE(group.try_join_all_for(std::chrono::milliseconds(sweep_patience_ms)));
                });
                EXPECT_EQ(member->joinable(), got != "done");
                group.join_all();
                EXPECT_EQ(tally::runs, 1);
                return got;
            },
            {{resource_call::handle_copy, resource_error}}};
}

// The pool's lock and idle condition, its stop state, each worker's wake
// event and start. A worker names itself and keeps a lock-check record as it
// starts, on its own thread, and goes on without either: those failures
// leave the pool made.
sweep_row thread_pool_row()
{
    return {"thread_pool",
            [](resource_account& account) {
                std::optional<torqa::thread_pool> pool;
                const outcome got = attempt(account, [&] { pool.emplace(2); });
                if (pool) {
                    EXPECT_EQ(pool->submit([] { return 1; }).get(), 1);
                    pool.reset();
                }
                EXPECT_TRUE(account.threads_ended(sweep_patience_ms));
                return got;
            },
            [] {
                auto failures = starting_a_thread({"thread_resource_error", "done"});
                failures[resource_call::event] = resource_error;
                failures[resource_call::name_storage] = {"done"};
                return failures;
            }()};
}

// A get that blocks makes its thread's wait event and keeps it in a slot;
// without either it polls, and still gets the value.
sweep_row blocking_get_row()
{
    return {"future::get that blocks",
            [](resource_account& account) {
                torqa::promise<int> p;
                torqa::future<int> f = p.get_future();
                torqa::thread setter([&p] {
                    torqa::this_thread::sleep_for(std::chrono::milliseconds(20));
                    p.set_value(5);
                });
                outcome got;
                EXPECT_TRUE(run_on_new_thread([&] { got = attempt(account, [&] { EXPECT_EQ(f.get(), 5); }); },
                                              sweep_patience_ms));
                setter.join();
                return got;
            },
            {{resource_call::event, {"done"}},
             {resource_call::allocation, {"done"}},
             {resource_call::tls_store, {"done"}}}};
}

std::vector<sweep_row> rows()
{
    return {
        mutex_row<torqa::mutex>("mutex", resource_call::allocation),
        mutex_row<torqa::try_mutex>("try_mutex", resource_call::kernel_mutex),
        mutex_row<torqa::timed_mutex>("timed_mutex", resource_call::kernel_mutex),
        mutex_row<torqa::recursive_mutex>("recursive_mutex", resource_call::allocation),
        mutex_row<torqa::recursive_try_mutex>("recursive_try_mutex", resource_call::kernel_mutex),
        mutex_row<torqa::recursive_timed_mutex>("recursive_timed_mutex", resource_call::kernel_mutex),
        condition_row(),
        channel_row("channel", std::size_t(2)),
        channel_row("unbounded channel", torqa::unbounded),
        shared_mutex_row<torqa::shared_mutex>("shared_mutex"),
        shared_mutex_row<torqa::shared_timed_mutex>("shared_timed_mutex"),
        semaphore_row(),
        latch_row(),
        barrier_row(),
        thread_row(),
        thread_group_row(),
        create_thread_row(),
        add_thread_row(),
        tss_row(),
        tss_set_row("first set with a cleanup on a thread", true, earlier::nothing, false,
                    {{resource_call::allocation, set_false}, {resource_call::tls_store, set_false_or_at_exit}}),
        tss_set_row("set with a cleanup into a second slot", true, earlier::other_slot, false,
                    {{resource_call::allocation, set_false}, {resource_call::tls_store, set_false_or_at_exit}}),
        tss_set_row("set with a cleanup again", true, earlier::same_slot, false,
                    {{resource_call::tls_store, set_false_or_at_exit}}),
        tss_set_row("set of null with a cleanup", true, earlier::same_slot, true,
                    {{resource_call::tls_store, set_false_or_at_exit}}),
        tss_set_row("set without a cleanup", false, earlier::nothing, false, {{resource_call::tls_store, set_false}}),
        thread_slot_row("thread_slot::reset, first object", false,
                        [](torqa::thread_slot<tracked>& slot) { slot.reset(new tracked); }),
        thread_slot_row("thread_slot::reset, replacing one", true,
                        [](torqa::thread_slot<tracked>& slot) { slot.reset(new tracked); }),
        thread_slot_row("thread_slot::release", true, [](torqa::thread_slot<tracked>& slot) { delete slot.release(); }),
        on_thread_exit_row("on_thread_exit, first on a thread", false),
        on_thread_exit_row("on_thread_exit, later on a thread", true),
        on_thread_exit_row("on_thread_exit of a callable, first on a thread", false, true),
        on_thread_exit_row("on_thread_exit of a callable, later on a thread", true, true),
        call_once_row("call_once", &call_with_routine, &counted_routine,
                      {{resource_call::name_storage, {"bad_alloc"}}, {resource_call::named_guard, resource_error}}),
        call_once_row("call_once, the routine's own calls", &call_with_routine, &routine_with_mutexes,
                      {{resource_call::name_storage, {"bad_alloc"}},
                       {resource_call::named_guard, resource_error},
                       {resource_call::allocation, resource_error},
                       {resource_call::kernel_mutex, resource_error}}),
        store_at_exit_row(),
        store_from_exit_function_row(),
        register_at_exit_row(),
        thread_with_exit_work_row(),
        move_only_thread_row(),
        thread_slot_row("thread_slot::get_or_create", false,
                        [](torqa::thread_slot<tracked>& slot) { slot.get_or_create(); }),
        stateful_cleanup_row(),
        set_name_row(),
        stop_source_row(),
        stop_callback_row(),
        jthread_row(),
        try_join_all_row(),
        thread_pool_row(),
        blocking_get_row(),
        call_once_row("call_once with a callable and arguments", &call_with_callable, &counted_routine,
                      {{resource_call::name_storage, {"bad_alloc"}}, {resource_call::named_guard, resource_error}}),
    };
}

// The account itself: it must see what a leak leaves and fail exactly the
// chosen call, or the sweep proves nothing.
TEST(resource_account, sees_a_handle_and_a_block_left_behind_until_they_are_released)
{
    resource_account account;
    torqa::try_mutex* const kernel = new torqa::try_mutex;
    torqa::mutex* const section = new torqa::mutex;
    EXPECT_NE(account.imbalance().find("held: handle"), std::string::npos);
    EXPECT_NE(account.imbalance().find("held: block"), std::string::npos);
    delete kernel;
    delete section;
    EXPECT_EQ(account.imbalance(), "");
}

TEST(resource_account, fails_the_chosen_call_of_its_class_only_once_armed)
{
    resource_account account;
    account.fail_nth(resource_call::kernel_mutex, 2);
    {
        torqa::try_mutex before_arming;
    }
    account.fail_from_here();
    EXPECT_EQ(thrown_by([] { torqa::try_mutex first; }), "done");
    EXPECT_FALSE(account.failure_reached());
    EXPECT_EQ(thrown_by([] { torqa::timed_mutex second; }), "thread_resource_error");
    EXPECT_TRUE(account.failure_reached());
    EXPECT_EQ(thrown_by([] { torqa::try_mutex third; }), "done");
    EXPECT_EQ(account.calls(resource_call::kernel_mutex), 3);
    EXPECT_EQ(account.calls(resource_call::semaphore), 0);
    account.stop_failing();
    EXPECT_EQ(account.imbalance(), "");
}

// What the DLL imports to allocate or free memory, to create or close a
// handle and to take or give back a TLS index must all be accounted for, on
// every target and in every configuration, or a leak could pass unseen.
TEST(resource_account, replaces_every_import_that_acquires_or_releases)
{
    const resource_account account;
    const std::vector<std::string>& patched = account.patched();
    const std::vector<std::string> imported = torqa_test::imported_names();
    ASSERT_NE(std::find(imported.begin(), imported.end(), "CloseHandle"), imported.end());
    for (const std::string& name : imported) {
        const auto starts = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
        const bool acquires_or_releases = starts("_Znw") || starts("_Zna") || starts("_Zdl") || starts("_Zda") ||
                                          starts("Heap") || starts("Local") || starts("Global") ||
                                          starts("VirtualAlloc") || starts("VirtualFree") || name == "malloc" ||
                                          name == "calloc" || name == "realloc" || name == "free" || starts("Create") ||
                                          starts("Open") || starts("Duplicate") || starts("_beginthread") ||
                                          name == "CloseHandle" || name == "TlsAlloc" || name == "TlsFree";
        if (acquires_or_releases) {
            EXPECT_NE(std::find(patched.begin(), patched.end(), name), patched.end()) << name;
        }
    }
}

class sweep : public ::testing::TestWithParam<sweep_row> {
protected:
    static void SetUpTestSuite()
    {
        // The registries' own index is allocated once per process, on the
        // first set with a cleanup, and so is the debug lock checks' index,
        // with this thread's record, on its first lock: that is process
        // state, not a leak.
        torqa::mutex m;
        {
            torqa::lock_holder<torqa::mutex> holder(m);
        }
        torqa::detail::tss slot(&count_cleanup);
        int value = 0;
        ASSERT_TRUE(run_on_new_thread([&] { ASSERT_TRUE(slot.set(&value)); }, sweep_patience_ms));
        // The futures' wait events have a slot of their own, made by the
        // first wait that blocks.
        torqa::promise<void> set_later;
        const torqa::future<void> waited = set_later.get_future();
        torqa::thread setter([&set_later] {
            torqa::this_thread::sleep_for(std::chrono::milliseconds(20));
            set_later.set_value();
        });
        waited.wait();
        setter.join();
    }
};

TEST_P(sweep, every_failure_point_gives_its_documented_outcome_and_leaves_nothing)
{
    const sweep_row& row = GetParam();
    const std::vector<torqa_test::sweep_cell> cells = torqa_test::sweep(row);
    std::cout << torqa_test::table_line(row, cells) << std::endl;
}

std::string test_name(const ::testing::TestParamInfo<sweep_row>& info)
{
    std::string name;
    for (const char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(operations, sweep, ::testing::ValuesIn(rows()), test_name);

} // namespace

// Latches on the real DLL: waiters go exactly when the count reaches zero,
// the timed waits against the caller's clock, a count below zero, and the
// waits that find it at zero.
#include <torqa/latch.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"
#include "mutex_support.hpp"
#include "sync_support.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace {

using mutex_test::bound_ms;
using mutex_test::event;
using mutex_test::held_ms;
using mutex_test::test_thread;

TEST(latch, waiters_go_exactly_when_the_count_reaches_zero)
{
    // Used up as 1 + 2 + 1: after the first two calls below one is left, and the waiters must
    // still be held.
    torqa::latch gate(4);
    std::atomic<int> through{0};
    std::vector<std::unique_ptr<test_thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<test_thread>([&] {
            gate.wait();
            through.fetch_add(1);
        }));
    }
    gate.count_down();
    gate.count_down(2);
    // Gives the waiters time to block, and a wrong early release time to show in the counter.
    Sleep(held_ms);
    EXPECT_FALSE(gate.try_wait());
    EXPECT_EQ(through.load(), 0);
    gate.count_down();
    EXPECT_TRUE(gate.try_wait());
    for (auto& w : waiters) {
        EXPECT_TRUE(w->join());
    }
    EXPECT_EQ(through.load(), 3);
    // A latch stays open: later waits return at once, even with no time allowed.
    gate.wait();
    EXPECT_TRUE(gate.wait_for(std::chrono::milliseconds(0)));
}

TEST(latch, every_thread_that_arrives_and_waits_goes_on_together)
{
    const int threads = 6;
    torqa::latch all_here(threads);
    std::atomic<int> arrived{0};
    std::atomic<int> early{0};
    {
        std::vector<std::unique_ptr<test_thread>> workers;
        for (int i = 0; i < threads; ++i) {
            workers.push_back(std::make_unique<test_thread>([&] {
                // Counted before arriving at the latch, so a thread that gets past it must see all
                // six. One that sees fewer was let through too soon and is recorded in early.
                arrived.fetch_add(1);
                all_here.arrive_and_wait();
                if (arrived.load() != threads) {
                    early.fetch_add(1);
                }
            }));
        }
        for (auto& w : workers) {
            EXPECT_TRUE(w->join());
        }
    }
    EXPECT_EQ(early.load(), 0);
}

TEST(latch, a_zero_count_needs_no_count_down)
{
    torqa::latch open(0);
    EXPECT_TRUE(open.try_wait());
    open.wait();
    // This deadline is long past, yet the result is true: a count of zero takes precedence over an
    // expired deadline.
    EXPECT_TRUE(open.wait_until(torqa::xtime{0, 0}));
}

TEST(latch, timed_waits_give_up_at_the_deadline_by_the_callers_clock_and_block_meanwhile)
{
    using namespace std::chrono;
    torqa::latch gate(1);
    const milliseconds wait(150);
    const long long cpu_before = sync_test::thread_cpu_ms();
    const auto steady_start = steady_clock::now();
    EXPECT_FALSE(gate.wait_for(wait));
    // Each wait is measured by the clock its deadline was given in, as the clocks need not advance
    // alike.
    EXPECT_GE(steady_clock::now() - steady_start, wait);
    const auto system_deadline = system_clock::now() + wait;
    EXPECT_FALSE(gate.wait_until(system_deadline));
    EXPECT_GE(system_clock::now(), system_deadline);
    const torqa::xtime deadline = torqa::xtime_after(wait);
    EXPECT_FALSE(gate.wait_until(deadline));
    EXPECT_GE(torqa::xtime_compare(torqa::xtime_now(), deadline), 0);
    EXPECT_FALSE(gate.wait_until(torqa::xtime{0, 0}));
    // The three real waits last 450 ms together and the bound is 225 ms of processor time. A wait
    // that spun would use close to the full 450; the wait with the past deadline adds next to
    // nothing.
    EXPECT_LT(sync_test::thread_cpu_ms() - cpu_before, 3 * wait.count() / 2);
    // Those that gave up left the tally: a later waiter is released, and
    // nothing is left over for anyone.
    std::atomic<bool> released{false};
    test_thread waiter([&] { released.store(gate.wait_for(milliseconds(bound_ms))); });
    // Gives the waiter time to block, so that the count_down meets a thread that is really
    // waiting.
    Sleep(held_ms);
    gate.count_down();
    EXPECT_TRUE(waiter.join());
    EXPECT_TRUE(released.load());
}

// The count_down that reaches zero between a timed wait's last wait and its
// giving up: the waiter was counted, so it takes the unit given to it and
// reports the zero; nothing is left over.
TEST(latch, a_count_down_that_meets_a_timed_wait_giving_up_releases_it)
{
    torqa::latch gate(1);
    bool counted_down = false;
    TORQA_HOOK(WaitForSingleObject)
    waits("WaitForSingleObject", [&](HANDLE object, DWORD ms) {
        // The real wait comes first, so its timeout is already settled when the count reaches
        // zero; the latch still receives WAIT_TIMEOUT.
        const DWORD res = waits.original()(object, ms);
        // The deadline is past, so the wait is made with 0 ms. The flag keeps the count_down to a
        // single one, as the hook is entered again for the second wait.
        if (res == WAIT_TIMEOUT && ms == 0 && !counted_down) {
            counted_down = true;
            gate.count_down();
        }
        return res;
    });
    EXPECT_TRUE(gate.wait_until(torqa::xtime{0, 0}));
    EXPECT_TRUE(counted_down);
    // The first wait timed out; the second takes the unit that the count_down released for this
    // waiter.
    EXPECT_EQ(waits.calls(), 2);
}

TEST(latch, a_stop_ends_each_token_form_and_a_count_that_reaches_zero_still_ends_them_true)
{
    using form = bool (*)(const torqa::latch& l, const torqa::stop_token& token);
    const form forms[] = {
        [](const torqa::latch& l, const torqa::stop_token& token) { return l.wait(token); },
        [](const torqa::latch& l, const torqa::stop_token& token) {
            return l.wait_for(std::chrono::seconds(60), token);
        },
        [](const torqa::latch& l, const torqa::stop_token& token) {
            return l.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), token);
        },
        [](const torqa::latch& l, const torqa::stop_token& token) {
            return l.wait_until(torqa::xtime_after(std::chrono::seconds(60)), token);
        },
    };
    for (const form wait : forms) {
        torqa::latch l(1);
        sync_test::expect_ended_by_a_stop([&](const torqa::stop_token& token) { return wait(l, token); });
        // After the stopped waits, the count reaching zero still ends one.
        torqa::stop_source source;
        test_thread counter([&] {
            Sleep(20);
            l.count_down();
        });
        EXPECT_TRUE(wait(l, source.get_token()));
        EXPECT_TRUE(counter.join());
        source.request_stop();
        EXPECT_TRUE(wait(l, source.get_token()));
    }
}

TEST(latch, a_count_below_zero_is_reported_and_the_count_stops_at_zero)
{
    mutex_test::assertions reports;
    torqa::latch gate(2);
    // Three from a count of two: the assertion is reported, and the count then stands at zero
    // instead of wrapping round, so the waits below return.
    gate.count_down(3);
    reports.expect({"update <= count"}, "src/latch.cpp");
    EXPECT_TRUE(gate.try_wait());
    gate.wait();
}

TEST(latch, count_downs_short_of_zero_and_waits_at_zero_make_no_kernel_call)
{
    torqa::latch gate(50);
    TORQA_HOOK(WaitForSingleObject) waits("WaitForSingleObject", torqa_test::pass_through(waits));
    TORQA_HOOK(ReleaseSemaphore) releases("ReleaseSemaphore", torqa_test::pass_through(releases));
    for (int i = 0; i < 50; ++i) {
        // The count runs from 50 down to 1 at this check, so it fails each time. The last
        // count_down reaches zero with nobody waiting, so there is no one to release through the
        // semaphore.
        EXPECT_FALSE(gate.try_wait());
        gate.count_down();
    }
    gate.wait();
    // The 10 ms are not used: the zero is found before a kernel wait is needed.
    EXPECT_TRUE(gate.wait_for(std::chrono::milliseconds(10)));
    EXPECT_EQ(waits.calls(), 0);
    EXPECT_EQ(releases.calls(), 0);
}

// A waiter that gave up has left the tally: the count_down that reaches
// zero then finds nobody to release and makes no kernel call.
TEST(latch, a_waiter_that_gave_up_is_counted_out_so_the_last_count_down_releases_nobody)
{
    torqa::latch gate(1);
    EXPECT_FALSE(gate.wait_for(std::chrono::milliseconds(20)));
    test_thread other([&] { EXPECT_FALSE(gate.wait_until(torqa::xtime_after(std::chrono::milliseconds(20)))); });
    EXPECT_TRUE(other.join());
    TORQA_HOOK(ReleaseSemaphore) releases("ReleaseSemaphore", torqa_test::pass_through(releases));
    gate.count_down();
    EXPECT_TRUE(gate.try_wait());
    EXPECT_EQ(releases.calls(), 0);
}

// The first touch of a guarded page runs `touched` on the touching thread,
// which then goes on.
struct page_touch {
    const char* page;
    std::size_t size;
    std::function<void()> touched;
};
page_touch* active_touch = nullptr;

LONG WINAPI on_guard_page(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (active_touch == nullptr || record.ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || record.NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const char* const address = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    if (address < active_touch->page || address >= active_touch->page + active_touch->size) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    active_touch->touched();
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The count reaches zero after wait() has found it above zero and before
// it counts itself into the tally: the latch's core lies across a page
// boundary, its count (first) on one page and its tally (next) on a guarded
// one, whose first touch counts down. The wait must see the tally closed and
// return. On x86_64 the core lies off its alignment, which the processor
// allows.
TEST(latch, a_count_down_to_zero_between_a_waits_check_and_its_count_in_lets_it_go)
{
    using core = torqa::detail::latch_core;
    static_assert(sizeof(core) == 2 * sizeof(std::int32_t) + sizeof(void*), "count, tally, semaphore");
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    char* const pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    core* const gate = new (pages + page - sizeof(std::int32_t)) core(1);
    page_touch touch{pages + page, page, [gate] { gate->count_down(1); }};
    active_touch = &touch;
    void* const handler = AddVectoredExceptionHandler(1, &on_guard_page);
    DWORD before = 0;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_READWRITE | PAGE_GUARD, &before));
    std::atomic<bool> returned{false};
    test_thread waiter([&] {
        gate->wait();
        returned = true;
    });
    EXPECT_TRUE(waiter.join());
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(gate->try_wait());
    RemoveVectoredExceptionHandler(handler);
    active_touch = nullptr;
    gate->~core();
    VirtualFree(pages, 0, MEM_RELEASE);
}

} // namespace

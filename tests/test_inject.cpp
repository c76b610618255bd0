// The fault-injection harness itself: a patch really changes what the DLL
// sees, and everything is put back when it ends.
#include "assert.hpp"

#include <torqa/xtime.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <new>

namespace {

using torqa_test::driven_clock;

const char* const this_program = "test_foundation.exe";

TEST(injection, a_driven_clock_changes_what_xtime_get_returns_and_is_removed_afterwards)
{
    {
        // The inner scope ends the patch before the clock is read again below.
        driven_clock clock({1000, 500}, 250);
        torqa::xtime t{};
        torqa::xtime_get(&t, torqa::TIME_UTC);
        EXPECT_EQ(t.seconds, 1000);
        EXPECT_EQ(t.nanoseconds, 500);
        torqa::xtime_get(&t, torqa::TIME_UTC);
        EXPECT_EQ(t.nanoseconds, 700); // stepped by 250 ns, kept to whole ticks
        clock.set({2000, 0});
        torqa::xtime_get(&t, torqa::TIME_UTC);
        EXPECT_EQ(t.seconds, 2000);
        // One reading for each xtime_get; setting the clock does not count as one.
        EXPECT_EQ(clock.readings(), 3);
    }
    torqa::xtime t{};
    torqa::xtime_get(&t, torqa::TIME_UTC);
    // The driven times, 1000 and 2000, lie far below this bound, so only the restored system clock
    // can pass.
    EXPECT_GT(t.seconds, 1700000000);
}

TEST(injection, a_hook_counts_and_passes_calls_on)
{
    using clock_hook = TORQA_HOOK(GetSystemTimeAsFileTime);
    FILETIME seen{};
    // Fills in the time itself without calling the original, so the time that xtime_get works from
    // is wholly the test's.
    clock_hook hook("GetSystemTimeAsFileTime", [&](FILETIME* ft) {
        seen.dwHighDateTime = 1;
        ft->dwLowDateTime = 0;
        ft->dwHighDateTime = 0x019DB1DE + 1;
    });
    torqa::xtime t{};
    torqa::xtime_get(&t, torqa::TIME_UTC);
    torqa::xtime_get(&t, torqa::TIME_UTC);
    EXPECT_EQ(hook.calls(), 2);
    EXPECT_EQ(seen.dwHighDateTime, 1u);
    FILETIME real{};
    // The original stays reachable while the hook is in place.
    hook.original()(&real);
    EXPECT_NE(real.dwHighDateTime, 0u);
}

TEST(injection, a_missing_import_is_reported)
{
    EXPECT_FALSE(torqa_test::imports("NoSuchFunction"));
    EXPECT_THROW(torqa_test::import_patch("NoSuchFunction", nullptr), std::runtime_error);
    EXPECT_TRUE(torqa_test::imports("GetSystemTimeAsFileTime"));
}

#ifndef NDEBUG
TEST(injection, a_recorded_assertion_carries_its_text_file_and_line)
{
    torqa_test::assertion_recorder recorder(this_program);
    const int res = 0;
    // Must stay directly above the failing assertion, or the expected line is wrong. The second
    // assertion holds and so adds no record.
    const unsigned line = __LINE__ + 1;
    TORQA_ASSERT(res);
    TORQA_ASSERT(res == 0);
    const auto recorded = recorder.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].expression, "res");
    EXPECT_EQ(recorded[0].line, line);
    // Searched for, not compared, as the recorded file name may include a directory.
    EXPECT_NE(recorded[0].file.find("test_inject.cpp"), std::string::npos);
}
#endif

TEST(injection, an_allocation_failure_throws_bad_alloc_for_the_selected_calls)
{
    // Selects by size alone, so the 16-byte request below still succeeds.
    torqa_test::allocation_failure failure([](long, std::size_t size) { return size == 12345; }, this_program);
    EXPECT_THROW((void)::operator new(12345), std::bad_alloc);
    void* p = ::operator new(16);
    ::operator delete(p);
    EXPECT_EQ(failure.failures(), 1);
    // A lower bound, because allocations made by others in between may be counted too.
    EXPECT_GE(failure.calls(), 2);
}

} // namespace

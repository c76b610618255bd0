// Planted bad ends of a GoogleTest program, for the runner's own test (never
// a test of the suite): each case, picked by --gtest_filter, ends the program
// in one of the ways a test can end badly, and `passes` is the control.
#include <torqa/thread.hpp>

#include <gtest/gtest.h>

#include "plant.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

TEST(planted, passes)
{
    plant::announce("nothing");
}

TEST(planted, failed_check_then_crash)
{
    EXPECT_EQ(1, 2);
    plant::null_store();
}

TEST(planted, crash_in_main_thread)
{
    plant::null_store();
}

TEST(planted, crash_in_torqa_thread)
{
    torqa::thread crashing(&plant::null_store);
    crashing.join();
}

TEST(planted, crash_in_std_thread)
{
    std::thread crashing(&plant::null_store);
    crashing.join();
}

TEST(planted, abort_after_failed_check)
{
    EXPECT_EQ(1, 2);
    plant::announce("abort");
    std::abort();
}

TEST(planted, exception_escapes_std_thread)
{
    std::thread throwing([] {
        plant::announce("escaped exception");
        throw std::runtime_error("escaped");
    });
    throwing.join();
}

TEST(planted, stack_overflow)
{
    EXPECT_NE(plant::overflow_stack(), 0);
}

} // namespace

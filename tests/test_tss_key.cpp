// A process in which the registries' own index cannot be allocated: run as a
// program of its own, since that index is allocated once per process.
#include <torqa/tss.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace {

void* cleaned_value = nullptr;
void remember(void* value)
{
    cleaned_value = value;
}

TEST(tss_without_registry_index, every_set_with_a_cleanup_fails_and_nothing_is_left_behind)
{
    torqa::detail::tss with_cleanup(&remember);
    torqa::detail::tss without_cleanup;
    int value = 0;
#ifndef NDEBUG
    torqa_test::assertion_recorder recorder;
#endif
    torqa_test::allocation_ledger ledger;
    {
        TORQA_HOOK(TlsAlloc) alloc("TlsAlloc", [] { return TLS_OUT_OF_INDEXES; });
        ASSERT_TRUE(torqa_test::run_on_new_thread([&] {
            EXPECT_FALSE(with_cleanup.set(&value));
            EXPECT_FALSE(with_cleanup.set(&value));
            EXPECT_EQ(with_cleanup.get(), nullptr);
            EXPECT_TRUE(with_cleanup.set(nullptr));
            EXPECT_TRUE(without_cleanup.set(&value));
            EXPECT_EQ(without_cleanup.get(), &value);
        }));
    }
    EXPECT_EQ(cleaned_value, nullptr);
    EXPECT_EQ(ledger.live(), 0);
    EXPECT_GT(ledger.allocations(), 0);
#ifndef NDEBUG
    // The index is tried once; each set then finds no place for a registry.
    EXPECT_EQ(recorder.expressions(),
              (std::vector<std::string>{"key != 0xFFFFFFFF", "res", "handlers", "res", "handlers"}));
#endif
}

} // namespace

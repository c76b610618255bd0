#include <torqa/exceptions.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

template <class T> struct tag {
    using type = T;
};

template <class E> class error_types : public ::testing::Test {
};

struct lock_error_traits {
    using type = torqa::lock_error;
    using base = std::logic_error;
    using other_base = std::runtime_error;
    static constexpr const char* message = "thread lock error";
};

struct thread_resource_error_traits {
    using type = torqa::thread_resource_error;
    using base = std::runtime_error;
    using other_base = std::logic_error;
    static constexpr const char* message = "thread resource error";
};

using both = ::testing::Types<lock_error_traits, thread_resource_error_traits>;
TYPED_TEST_SUITE(error_types, both);

TYPED_TEST(error_types, carry_their_fixed_message_through_copy_and_assignment)
{
    using E = typename TypeParam::type;
    const E original;
    EXPECT_STREQ(original.what(), TypeParam::message);

    const E copy(original);
    EXPECT_STREQ(copy.what(), TypeParam::message);

    E assigned;
    assigned = copy;
    EXPECT_STREQ(assigned.what(), TypeParam::message);
    EXPECT_STREQ(original.what(), TypeParam::message);
}

TYPED_TEST(error_types, are_caught_by_own_type_and_standard_bases_but_not_the_other_base)
{
    using E = typename TypeParam::type;
    static_assert(std::is_base_of_v<typename TypeParam::base, E>);
    static_assert(!std::is_base_of_v<typename TypeParam::other_base, E>);

    auto caught_as = [](auto tag) {
        using Handler = typename decltype(tag)::type;
        try {
            try {
                throw E();
            } catch (const Handler& e) {
                return std::string(e.what());
            }
        } catch (...) {
            return std::string("escaped");
        }
    };
    EXPECT_EQ(caught_as(tag<E>{}), TypeParam::message);
    EXPECT_EQ(caught_as(tag<typename TypeParam::base>{}), TypeParam::message);
    EXPECT_EQ(caught_as(tag<std::exception>{}), TypeParam::message);
    EXPECT_EQ(caught_as(tag<typename TypeParam::other_base>{}), "escaped");
}

struct destruction_probe {
    static inline int destroyed = 0;
};

TYPED_TEST(error_types, destroy_through_a_pointer_to_std_exception)
{
    // A class derived in the application shows that the DLL's virtual
    // destructor is reached through the base.
    struct derived : TypeParam::type {
        ~derived() override { ++destruction_probe::destroyed; }
    };
    destruction_probe::destroyed = 0;
    std::unique_ptr<std::exception> p(new derived);
    p.reset();
    EXPECT_EQ(destruction_probe::destroyed, 1);
}

} // namespace

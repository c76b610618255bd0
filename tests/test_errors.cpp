#include <torqa/exceptions.hpp>

#include <gtest/gtest.h>

#include "inject.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Carries a type as an ordinary function argument, so a generic lambda can be told which handler
// to use without constructing an object of that type.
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

    // Throws an E at an inner handler for the tagged type. If that handler does not match, the
    // outer one catches the error: a lock_error tried against std::runtime_error gives "escaped".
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

// The blocks that torqa.dll gives back through its own deallocation
// operators, in order: only the DLL's own code frees through them.
class freed_by_library {
public:
    freed_by_library()
    {
        if (torqa_test::imports("_ZdlPv")) {
            m_plain.emplace("_ZdlPv", [this](void* block) {
                m_blocks.push_back(block);
                m_plain->original()(block);
            });
        }
        // The mangled name encodes size_t, which is unsigned int (j) on 32-bit Windows and
        // unsigned long long (y) on 64-bit.
        const char* const sized = sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy";
        if (torqa_test::imports(sized)) {
            m_sized.emplace(sized, [this](void* block, std::size_t size) {
                m_blocks.push_back(block);
                m_sized->original()(block, size);
            });
        }
    }

    const std::vector<void*>& blocks() const { return m_blocks; }

private:
    // Declared before the hooks, so it is destroyed after them and outlives the callbacks that
    // append to it.
    std::vector<void*> m_blocks;
    std::optional<torqa_test::hook<void(__cdecl*)(void*), struct plain_delete_tag>> m_plain;
    std::optional<torqa_test::hook<void(__cdecl*)(void*, std::size_t), struct sized_delete_tag>> m_sized;
};

TYPED_TEST(error_types, deleted_through_a_pointer_to_std_exception_are_destroyed_and_freed_by_the_library)
{
    // The application allocates the error and deletes it through the
    // standard base: the virtual call must reach the DLL's own deleting
    // destructor, which gives the block back through the DLL's deallocation
    // operator, exactly once.
    freed_by_library frees;
    std::exception* const error = new typename TypeParam::type;
    // Taken before the delete, while the pointer is still valid. The comparison below needs the
    // std::exception base to lie at the start of the allocated block.
    void* const block = error;
    delete error;
    EXPECT_EQ(frees.blocks(), std::vector<void*>{block});
}

} // namespace

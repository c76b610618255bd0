// The callable wrapper: the copy, call and destroy protocol that torqa.dll
// relies on, and what the application side builds on it.
#include <torqa/function.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using torqa::function_base;
using payload = function_base::payload_type;

// The library and the application share this layout: two function pointers
// and one pointer-sized word.
static_assert(sizeof(payload) == sizeof(void*));
// The base and the wrapper together may hold the three fields and nothing else. A virtual function
// or a stored allocator object would make the wrapper larger and stop the build here.
static_assert(sizeof(torqa::function0<void>) == 3 * sizeof(void*));

// Reads and writes a wrapper's fields, to check the layout and the protocol
// as the library's side sees them.
struct probe : torqa::function0<void> {
    probe() = default;
    // Sets the fields after the base has been built empty, so no callable is stored and the word
    // may be any number: only the two function pointers give it a meaning.
    probe(lifetime_fn_type lifetime, payload word, call_fn_type call)
    {
        m_lifetime_fn = lifetime;
        m_payload = word;
        m_call_fn = call;
    }
    // Defaulted so that copying a probe runs the wrapper's own copy constructor, which is what the
    // protocol tests observe.
    probe(const probe&) = default;
    using function0::m_call_fn;
    using function_base::m_lifetime_fn;
    using function_base::m_payload;
};

// A hand-made lifetime function and call function that record what they
// were given.
struct protocol_log {
    std::vector<std::pair<payload, std::int32_t>> lifetime_calls;
    std::vector<payload> call_calls;
    // Starts far from the 0x77 that the tests give a source, so a logged word tells a copy from
    // its source.
    payload next_clone = 0x1000;
};
// The wrapper takes plain function pointers, which carry no state, so the two functions below
// reach the log through this global. It must be set whenever they may run; the fixture sets it
// before each test body and resets it afterwards.
protocol_log* g_log = nullptr;

// Stands in for a real clone by handing out the next number: the first clone gets 0x1000, the
// second 0x1001. For another operation the result is 0.
payload logged_lifetime(payload word, std::int32_t operation)
{
    g_log->lifetime_calls.emplace_back(word, operation);
    return operation == function_base::clone_payload ? g_log->next_clone++ : 0;
}

void logged_call(payload word)
{
    g_log->call_calls.push_back(word);
}

class wrapper_protocol : public ::testing::Test {
protected:
    void SetUp() override { g_log = &m_log; }
    void TearDown() override { g_log = nullptr; }
    protocol_log m_log;
};

TEST_F(wrapper_protocol, an_empty_wrapper_is_all_zero_and_copies_and_dies_without_a_call)
{
    const probe empty;
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.m_lifetime_fn, nullptr);
    EXPECT_EQ(empty.m_payload, 0u);
    EXPECT_EQ(empty.m_call_fn, nullptr);
    {
        // The inner scope ends the copy before the log is checked, so the check covers its
        // destruction as well as its construction.
        const probe copy(empty);
        EXPECT_TRUE(copy.is_empty());
        EXPECT_EQ(copy.m_call_fn, nullptr);
    }
    EXPECT_TRUE(m_log.lifetime_calls.empty());
}

TEST_F(wrapper_protocol, a_copy_clones_once_and_its_destruction_releases_only_its_own_payload)
{
    {
        // The nested scopes fix the order of the log: entry 0 is the clone, entry 1 the end of the
        // copy, entry 2 the end of the source.
        const probe source(&logged_lifetime, 0x77, &logged_call);
        {
            const probe copy(source);
            // An ASSERT, since the next check indexes the log and must not run on an empty one.
            ASSERT_EQ(m_log.lifetime_calls.size(), 1u);
            EXPECT_EQ(m_log.lifetime_calls[0],
                      std::make_pair(payload(0x77), std::int32_t(function_base::clone_payload)));
            EXPECT_EQ(copy.m_payload, 0x1000u);
            EXPECT_EQ(copy.m_lifetime_fn, source.m_lifetime_fn);
            EXPECT_EQ(copy.m_call_fn, source.m_call_fn);
            EXPECT_EQ(source.m_payload, 0x77u);

            // Each call must pass the wrapper's own word and make no lifetime call; the log still
            // has to hold exactly two entries once the copy is gone.
            copy();
            source();
            EXPECT_EQ(m_log.call_calls, (std::vector<payload>{0x1000, 0x77}));
        }
        ASSERT_EQ(m_log.lifetime_calls.size(), 2u);
        EXPECT_EQ(m_log.lifetime_calls[1],
                  std::make_pair(payload(0x1000), std::int32_t(function_base::destroy_payload)));
        EXPECT_EQ(source.m_payload, 0x77u);
        EXPECT_FALSE(source.is_empty());
    }
    ASSERT_EQ(m_log.lifetime_calls.size(), 3u);
    EXPECT_EQ(m_log.lifetime_calls[2], std::make_pair(payload(0x77), std::int32_t(function_base::destroy_payload)));
}

TEST(bad_function_call, invoking_an_empty_wrapper_throws_it_and_leaves_the_wrapper_empty)
{
    const torqa::function0<void> empty;
    try {
        empty();
        FAIL() << "no exception";
    } catch (const torqa::bad_function_call& e) {
        EXPECT_STREQ(e.what(), "call to empty torqa::function");
        const torqa::bad_function_call copy(e);
        EXPECT_STREQ(copy.what(), "call to empty torqa::function");
    }
    EXPECT_TRUE(empty.is_empty());
    // The two base classes are checked apart, so that handlers written for either keep catching an
    // empty call.
    EXPECT_THROW(empty(), std::runtime_error);
    EXPECT_THROW(empty(), std::exception);
    // The first parentheses make an empty wrapper and the second call it. With an int result there
    // is no value to give back, so it has to throw too.
    EXPECT_THROW(torqa::function0<int>()(), torqa::bad_function_call);
}

// Allocations of the counting allocator, to see that heap copies go through
// the wrapper's allocator and are all given back.
struct allocation_log {
    // The counters live outside the allocator template, so its instances for different types add
    // to the same totals. They count calls, not elements.
    static inline long allocated = 0;
    static inline long released = 0;
};

template <class T> struct counting_allocator {
    using value_type = T;
    counting_allocator() = default;
    // Lets an allocator for one type be made from that for another, as is needed when the wrapper
    // is given one for function_base but stores a different type.
    template <class U> counting_allocator(const counting_allocator<U>&) {}
    T* allocate(std::size_t n)
    {
        T* const p = std::allocator<T>().allocate(n);
        // Counted only after the allocation succeeded: one that throws has nothing to give back
        // and would upset the comparison with the releases.
        ++allocation_log::allocated;
        return p;
    }
    void deallocate(T* p, std::size_t n)
    {
        ++allocation_log::released;
        std::allocator<T>().deallocate(p, n);
    }
    // Every instance draws on std::allocator and holds no state, so memory from one may be
    // released through another.
    template <class U> bool operator==(const counting_allocator<U>&) const { return true; }
    template <class U> bool operator!=(const counting_allocator<U>&) const { return false; }
};

using counted_function = torqa::function0<int, counting_allocator<function_base>>;

// A function object that counts its copies, destructions and calls, and
// whose copies may be told to throw.
struct counter {
    static inline long live = 0;
    static inline long copies = 0;
    static inline bool copy_throws = false;
    int calls = 0;
    int id;
    explicit counter(int i)
        : id(i)
    {
        ++live;
    }
    // Throws before it touches the counters. No destructor runs for an object whose constructor
    // threw, so counting it as live first would leave the total one too high.
    counter(const counter& other)
        : calls(other.calls)
        , id(other.id)
    {
        if (copy_throws) {
            throw std::runtime_error("copy refused");
        }
        ++copies;
        ++live;
    }
    // Raises the live count but not the copies, which lets a test prove that an operation moved or
    // handed over the callable instead of copying it.
    counter(counter&& other) noexcept
        : calls(other.calls)
        , id(other.id)
    {
        ++live;
    }
    ~counter() { --live; }
    // The result names both the object and its number of calls: id 7 gives 7001, then 7002. A copy
    // takes the call count along and goes on from there.
    int operator()() { return id * 1000 + ++calls; }
};

class function_object : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters are static and would otherwise carry over from one test to the next.
        counter::live = counter::copies = 0;
        counter::copy_throws = false;
        allocation_log::allocated = allocation_log::released = 0;
    }
    // Runs after the test body, when its local wrappers are gone, so a callable or a block still
    // counted here was leaked.
    void TearDown() override
    {
        EXPECT_EQ(counter::live, 0);
        EXPECT_EQ(allocation_log::allocated, allocation_log::released);
    }
};

TEST_F(function_object, each_wrapper_holds_its_own_heap_copy)
{
    const counter original(7);
    counted_function first(original);
    EXPECT_FALSE(first.is_empty());
    EXPECT_EQ(allocation_log::allocated, 1);
    EXPECT_EQ(first(), 7001);
    EXPECT_EQ(first(), 7002);

    counted_function second(first);
    EXPECT_EQ(allocation_log::allocated, 2);
    // The copy starts from the state of the source and goes its own way.
    EXPECT_EQ(second(), 7003);
    EXPECT_EQ(second(), 7004);
    EXPECT_EQ(first(), 7003);
    // The three are the original and one heap copy in each wrapper; temporaries made on the way
    // must be gone.
    EXPECT_EQ(counter::live, 3);
}

TEST_F(function_object, assignment_swap_clear_and_move_keep_one_owner_per_callable)
{
    counted_function a(counter(1));
    counted_function b(counter(2));
    counted_function c;

    c = a;
    EXPECT_EQ(c(), 1001);
    EXPECT_EQ(a(), 1001);
    EXPECT_EQ(counter::live, 3);

    // Self-assignment must keep the callable and its state: it was called once before, so the next
    // result is 1002.
    c = c;
    EXPECT_EQ(c(), 1002);

    // State travels with the callable: a now has id 2, not yet called, and b has id 1, called
    // once.
    swap(a, b);
    EXPECT_EQ(a(), 2001);
    EXPECT_EQ(b(), 1002);

    const long copies = counter::copies;
    counted_function moved(std::move(a));
    EXPECT_TRUE(a.is_empty());
    EXPECT_EQ(moved(), 2002);
    // The callable that b held is destroyed here, which leaves two alive, those of b and c. The
    // copy count taken above must not have moved.
    b = std::move(moved);
    EXPECT_TRUE(moved.is_empty());
    EXPECT_EQ(b(), 2003);
    EXPECT_EQ(counter::copies, copies);
    EXPECT_EQ(counter::live, 2);

    b.clear();
    EXPECT_TRUE(b.is_empty());
    EXPECT_THROW(b(), torqa::bad_function_call);
    EXPECT_EQ(counter::live, 1);

    c = counter(3);
    EXPECT_EQ(c(), 3001);
    EXPECT_EQ(counter::live, 1);
}

TEST_F(function_object, a_failing_copy_passes_out_and_leaves_the_source_and_target_as_they_were)
{
    counted_function source(counter(4));
    counted_function target(counter(5));
    // Set only after both wrappers are built, so that their construction cannot meet it.
    counter::copy_throws = true;

    // Braces are needed: with parentheses the statement would declare a new variable named source
    // instead of copying the wrapper.
    EXPECT_THROW(counted_function{source}, std::runtime_error);
    EXPECT_THROW(target = source, std::runtime_error);
    counter::copy_throws = false;

    // Each answers as on its first call, so the failed assignment neither replaced nor disturbed
    // the target's callable. TearDown then checks that a block taken for a failed copy was given
    // back.
    EXPECT_EQ(source(), 4001);
    EXPECT_EQ(target(), 5001);
    EXPECT_EQ(counter::live, 2);
}

TEST(plain_function, is_held_without_allocation_and_called_with_its_result)
{
    struct functions {
        static int answer() { return 42; }
        static void nothing() {}
    };
    // Reset by hand, as this test does not use the fixture that does it.
    allocation_log::allocated = 0;
    const counted_function f(&functions::answer);
    const counted_function copy(f);
    EXPECT_EQ(allocation_log::allocated, 0);
    EXPECT_EQ(f(), 42);
    EXPECT_EQ(copy(), 42);

    // A function whose result is dropped still fits a wrapper of void.
    const torqa::function0<void> dropped(functions::answer);
    EXPECT_NO_THROW(dropped());
    const torqa::function0<void> plain(functions::nothing);
    EXPECT_NO_THROW(plain());

    // A null function pointer must give an empty wrapper, whose call throws, and not one that
    // would jump to address zero.
    int (*const null_function)() = nullptr;
    EXPECT_TRUE(counted_function(null_function).is_empty());
}

TEST(invocation, passes_the_callables_exception_through_unchanged)
{
    // A std::string has no exception base class, so a wrapper that caught and translated only
    // standard exceptions, or wrapped what it caught, would be noticed.
    const torqa::function0<void> thrower([] { throw std::string("from the callable"); });
    try {
        thrower();
        FAIL() << "no exception";
    } catch (const std::string& s) {
        EXPECT_EQ(s, "from the callable");
    }
}

TEST(conversion, a_callable_converts_where_a_wrapper_is_expected)
{
    int runs = 0;
    const auto run = [](const torqa::function0<void>& work) { work(); };
    // The lambda is converted to a temporary wrapper that lives until run returns. It captures by
    // reference, so both calls add to the same variable: 1 + 10 = 11.
    run([&runs] { ++runs; });
    run([&runs] { runs += 10; });
    EXPECT_EQ(runs, 11);
}

} // namespace

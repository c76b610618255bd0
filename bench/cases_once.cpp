// One-time initialisation: a call made after the routine has completed.
#include "cases.hpp"

#include <torqa/once.hpp>

#include <mutex>

namespace torqa_bench {
namespace {

void nothing_to_initialise() {}

// The interlocked read behind one out-of-line call, the shape of the call
// into the DLL: it shows what the call layer alone costs.
__attribute__((noinline)) LONG read_out_of_line(volatile LONG& flag)
{
    return InterlockedCompareExchange(&flag, 1, 1);
}

// The least that a completed check can be: one acquire load behind one
// out-of-line call.
__attribute__((noinline)) LONG acquire_out_of_line(const LONG& flag)
{
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

BOOL CALLBACK init_once_routine(INIT_ONCE*, void*, void**)
{
    return TRUE;
}

} // namespace

void add_once_cases(std::vector<bench_case>& cases)
{
    static std::int32_t torqa_flag = 0;
    torqa::call_once(nothing_to_initialise, torqa_flag);
    static volatile LONG done_flag = 1;
    static LONG loaded_flag = 1;
    static std::once_flag std_flag;
    std::call_once(std_flag, [] {});
    static INIT_ONCE init_once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr);

    cases.push_back(
        {"One-time initialisation",
         "call_once after completion",
         {"torqa::call_once", loop([] { torqa::call_once(nothing_to_initialise, torqa_flag); })},
         {{"one acquire load, through an out-of-line call", loop([] { keep(acquire_out_of_line(loaded_flag)); }), 1.05,
           "call_once over one acquire load behind a call, within 5%"},
          {"one interlocked read", loop([] { keep(InterlockedCompareExchange(&done_flag, 1, 1)); })},
          {"one interlocked read, through an out-of-line call", loop([] { keep(read_out_of_line(done_flag)); })},
          {"std::call_once", loop([] { std::call_once(std_flag, [] {}); }), 1.0, "not slower than std::call_once"},
          {"InitOnceExecuteOnce",
           loop([] { InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr); })}}});
}

void add_once_counts(std::vector<count_case>& counts)
{
    static std::int32_t done = 0;
    torqa::call_once(nothing_to_initialise, done);
    counts.push_back(
        count_each("call_once after completion", 1000, 0, 0, [] { torqa::call_once(nothing_to_initialise, done); }));
    // Each call runs the routine on a flag of its own: the guard's whole path.
    static std::int32_t fresh[200] = {};
    counts.push_back(count_each("call_once, first call on a flag", 200, 4, 4, [next = 0u]() mutable {
        torqa::call_once(nothing_to_initialise, fresh[next++ % 200]);
    }));
}

} // namespace torqa_bench

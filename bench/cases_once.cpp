// One-time initialisation: a call made after the routine has completed.
#include "cases.hpp"

#include <mutex>

namespace torqa_bench {
namespace {

BOOL CALLBACK init_once_routine(INIT_ONCE*, void*, void**)
{
    return TRUE;
}

} // namespace

void add_once_cases(std::vector<bench_case>& cases)
{
    static volatile LONG done_flag = 1;
    static std::once_flag std_flag;
    std::call_once(std_flag, [] {});
    static INIT_ONCE init_once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr);

    cases.push_back(
        {"One-time initialisation",
         "call_once after completion",
         {"torqa::call_once", {}},
         {{"one interlocked read", loop([] { keep(InterlockedCompareExchange(&done_flag, 1, 1)); }), 1.05,
           "call_once over one interlocked read, within 5%"},
          {"std::call_once", loop([] { std::call_once(std_flag, [] {}); }), 1.0, "not slower than std::call_once"},
          {"InitOnceExecuteOnce",
           loop([] { InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr); })}}});
}

void add_once_counts(std::vector<count_case>&) {}

} // namespace torqa_bench

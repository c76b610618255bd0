// The standard's names over torqa: the critical-section kinds' direct
// try_lock, and call_once through a once_flag after completion, whose check
// stays in the caller.
#include "cases.hpp"
#include "peers.hpp"

#include <torqa/mutex.hpp>
#include <torqa/once.hpp>
#include <torqa/recursive_mutex.hpp>

#include <mutex>

namespace torqa_bench {
namespace {

// TryEnterCriticalSection and LeaveCriticalSection through one out-of-line
// call each, the shape of the calls into the DLL.
__attribute__((noinline)) bool try_out_of_line(critical_section& cs)
{
    return cs.try_lock();
}

// Shares its name with a function among the mutex cases. Both are in unnamed namespaces, so each
// source file keeps its own.
__attribute__((noinline)) void leave_out_of_line(critical_section& cs)
{
    cs.unlock();
}

// Leaves the section only after a successful try, because LeaveCriticalSection from a thread that
// does not own the section corrupts its state.
sampler try_out_of_line_free()
{
    auto cs = std::make_shared<critical_section>();
    return loop([cs] {
        if (try_out_of_line(*cs)) {
            leave_out_of_line(*cs);
        }
    });
}

// Gives the overload that takes a routine something to be called with. The flag is already
// complete by then, so the body is never run.
void nothing_to_run() {}

} // namespace

void add_std_cases(std::vector<bench_case>& cases)
{
    const std::string section = "The standard's names";
    cases.push_back({section,
                     "mutex: direct try_lock of a free mutex, then unlock",
                     {"torqa::mutex", try_free<torqa::mutex>()},
                     {contender("TryEnterCriticalSection", try_free<critical_section>()),
                      contender("TryEnterCriticalSection, through out-of-line calls", try_out_of_line_free(), 1.05,
                                "try_lock over the section through a call, within 5%"),
                      contender("std::mutex", try_free<std::mutex>())}});
    cases.push_back({section,
                     "mutex: direct try_lock of a mutex held by another thread",
                     {"torqa::mutex", try_held<torqa::mutex>()},
                     {contender("TryEnterCriticalSection", try_held<critical_section>()),
                      contender("std::mutex", try_held<std::mutex>())}});
    cases.push_back({section,
                     "recursive_mutex: direct try_lock of a free mutex, then unlock",
                     {"torqa::recursive_mutex", try_free<torqa::recursive_mutex>()},
                     {contender("TryEnterCriticalSection", try_free<critical_section>()),
                      contender("std::recursive_mutex", try_free<std::recursive_mutex>())}});

    // Each flag is completed here, before the loops that use it are built, so that they see only
    // the path after completion. The objects are static because the samplers outlive this function
    // and name them without a capture.
    static torqa::once_flag flag;
    torqa::call_once(flag, [] {});
    static std::int32_t word = 0;
    torqa::call_once(word, [] {});
    // Never written after this, so it is a fixed stand for a completed flag: the loop measures the
    // bare load that any finished check needs.
    static std::int32_t loaded = 1;
    static std::once_flag std_flag;
    std::call_once(std_flag, [] {});
    // Built once and copied into the three call_once cases below, which are thus all held to the
    // same 1.05 limit.
    const contender inline_load("one inline acquire load",
                                loop([] { keep(__atomic_load_n(&loaded, __ATOMIC_ACQUIRE)); }), 1.05,
                                "the completed check is one inline acquire load, within 5%");
    cases.push_back({section,
                     "call_once through a once_flag after completion",
                     {"torqa::call_once(once_flag&, f)", loop([] { torqa::call_once(flag, [] {}); })},
                     {inline_load, contender("std::call_once", loop([] { std::call_once(std_flag, [] {}); }), 1.0,
                                             "not slower than std::call_once")}});
    // The two overloads differ in argument order: routine first here, flag first in the next case.
    // Both read the same word, which was completed above through the flag-first form.
    cases.push_back({section,
                     "call_once of a routine on a flag word after completion",
                     {"torqa::call_once(routine, std::int32_t&)", loop([] { torqa::call_once(nothing_to_run, word); })},
                     {inline_load}});
    cases.push_back({section,
                     "call_once of a callable on a flag word after completion",
                     {"torqa::call_once(std::int32_t&, f)", loop([] { torqa::call_once(word, [] {}); })},
                     {inline_load}});
}

} // namespace torqa_bench

#include "kernel_calls.hpp"

#include "inject.hpp"

#include <process.h>

#include <optional>

namespace torqa_bench {
namespace {

// Kernel objects first, then the other imports worth seeing per operation.
#define TORQA_BENCH_COUNTED(X)                                                                                         \
    X(WaitForSingleObject)                                                                                             \
    X(ReleaseMutex)                                                                                                    \
    X(ReleaseSemaphore)                                                                                                \
    X(CreateMutexA)                                                                                                    \
    X(CreateSemaphoreA)                                                                                                \
    X(CloseHandle)                                                                                                     \
    X(Sleep)                                                                                                           \
    X(CreateEventA)                                                                                                    \
    X(SetEvent)                                                                                                        \
    X(SwitchToThread)                                                                                                  \
    X(EnterCriticalSection)                                                                                            \
    X(LeaveCriticalSection)                                                                                            \
    X(InitializeCriticalSection)                                                                                       \
    X(DeleteCriticalSection)                                                                                           \
    X(TlsGetValue)                                                                                                     \
    X(TlsSetValue)                                                                                                     \
    X(GetSystemTimeAsFileTime)                                                                                         \
    X(GetCurrentThreadId)                                                                                              \
    X(GetCurrentProcessId)                                                                                             \
    X(_beginthreadex)

// A counting hook on each of those imports that torqa.dll has.
class import_counters final : public count_window {
public:
    import_counters()
    {
#define TORQA_BENCH_INSTALL(fn)                                                                                        \
    if (torqa_test::imports(#fn)) {                                                                                    \
        m_##fn.emplace(#fn, [this](auto... args) { return m_##fn->original()(args...); });                             \
    }
        TORQA_BENCH_COUNTED(TORQA_BENCH_INSTALL)
#undef TORQA_BENCH_INSTALL
    }

    call_counts snapshot() const
    {
        call_counts counts;
#define TORQA_BENCH_READ(fn)                                                                                           \
    if (m_##fn) {                                                                                                      \
        counts[#fn] = m_##fn->calls();                                                                                 \
    }
        TORQA_BENCH_COUNTED(TORQA_BENCH_READ)
#undef TORQA_BENCH_READ
        return counts;
    }

    void begin() override
    {
        m_start = snapshot();
    }
    void end() override
    {
        m_counted = snapshot();
        for (auto& [name, calls] : m_counted) {
            calls -= m_start[name];
        }
    }
    const call_counts& counted() const
    {
        return m_counted;
    }

private:
#define TORQA_BENCH_MEMBER(fn) std::optional<TORQA_HOOK(fn)> m_##fn;
    TORQA_BENCH_COUNTED(TORQA_BENCH_MEMBER)
#undef TORQA_BENCH_MEMBER
    call_counts m_start;
    call_counts m_counted;
};

} // namespace

bool is_kernel_call(const std::string& import)
{
    for (const char* name :
         {"WaitForSingleObject", "ReleaseMutex", "ReleaseSemaphore", "CreateMutexA", "CreateSemaphoreA", "CloseHandle",
          "Sleep", "CreateEventA", "SetEvent", "SwitchToThread"}) {
        if (import == name) {
            return true;
        }
    }
    return false;
}

std::vector<counted_case> count_kernel_calls(const std::vector<count_case>& cases)
{
    std::vector<counted_case> results;
    for (const count_case& c : cases) {
        // Installed anew for each case, while no other thread runs in the DLL.
        import_counters counters;
        c.run(counters, c.operations);
        counted_case r;
        r.name = c.name;
        r.design_low = c.design_low;
        r.design_high = c.design_high;
        for (const auto& [name, calls] : counters.counted()) {
            if (calls == 0) {
                continue;
            }
            const double per = double(calls) / c.operations;
            r.per_operation[name] = per;
            if (is_kernel_call(name)) {
                r.kernel_per_operation += per;
            }
        }
        results.push_back(r);
    }
    return results;
}

} // namespace torqa_bench

// Thread-specific storage: reading and writing the calling thread's value.
#include "cases.hpp"

namespace torqa_bench {
namespace {

thread_local void* local_value = nullptr;

// Out of line, so that every read computes the thread's address afresh as a
// caller in another function would; the compiler could otherwise keep it
// out of the loop.
__attribute__((noinline)) void* read_thread_local()
{
    return local_value;
}

__attribute__((noinline)) void write_thread_local(void* value)
{
    local_value = value;
}

struct tls_index {
    DWORD index = TlsAlloc();
    ~tls_index() { TlsFree(index); }
};

struct fls_index {
    DWORD index = FlsAlloc(nullptr);
    ~fls_index() { FlsFree(index); }
};

int marker;

} // namespace

void add_tss_cases(std::vector<bench_case>& cases)
{
    static tls_index tls;
    static fls_index fls;
    TlsSetValue(tls.index, &marker);
    FlsSetValue(fls.index, &marker);
    write_thread_local(&marker);

    const std::string section = "Thread-specific storage";
    cases.push_back(
        {section,
         "slot get",
         {"torqa slot", {}},
         {{"TlsGetValue", loop([] { keep(TlsGetValue(tls.index)); }), 1.05, "get over TlsGetValue, within 5%"},
          {"thread_local", loop([] { keep(read_thread_local()); }), 1.0, "not slower than thread_local"},
          {"FlsGetValue", loop([] { keep(FlsGetValue(fls.index)); })}}});
    cases.push_back({section,
                     "slot set, no cleanup function",
                     {"torqa slot", {}},
                     {{"TlsSetValue", loop([] { TlsSetValue(tls.index, &marker); })},
                      {"thread_local", loop([] { write_thread_local(&marker); })},
                      {"FlsSetValue", loop([] { FlsSetValue(fls.index, &marker); })}}});
    cases.push_back({section,
                     "slot set, with a cleanup function",
                     {"torqa slot", {}},
                     {{"TlsSetValue", loop([] { TlsSetValue(tls.index, &marker); })},
                      {"thread_local", loop([] { write_thread_local(&marker); })},
                      {"FlsSetValue", loop([] { FlsSetValue(fls.index, &marker); })}}});
}

void add_tss_counts(std::vector<count_case>&) {}

} // namespace torqa_bench

// Thread-specific storage: reading and writing the calling thread's value.
#include "cases.hpp"

#include <torqa/tss.hpp>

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

// TlsGetValue behind one out-of-line call: the shape of a call into a DLL
// that reads the slot, to show what the call layer alone costs.
__attribute__((noinline)) void* tls_out_of_line(DWORD index)
{
    return TlsGetValue(index);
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
int other_marker;

void keep_value(int*) {}

// Stores the two markers in turn: a slot's reset to the value it already
// holds does nothing.
template <class Slot> void store_next(Slot& slot)
{
    static bool other = false;
    other = !other;
    slot.reset(other ? &other_marker : &marker);
}

} // namespace

void add_tss_cases(std::vector<bench_case>& cases)
{
    static torqa::thread_slot<int, nullptr> plain_slot;
    static torqa::thread_slot<int, keep_value> cleaned_slot;
    plain_slot.reset(&marker);
    cleaned_slot.reset(&marker);
    static tls_index tls;
    static fls_index fls;
    TlsSetValue(tls.index, &marker);
    FlsSetValue(fls.index, &marker);
    write_thread_local(&marker);

    const std::string section = "Thread-specific storage";
    cases.push_back(
        {section,
         "slot get",
         {"torqa::thread_slot get", loop([] { keep(plain_slot.get()); })},
         {{"TlsGetValue", loop([] { keep(TlsGetValue(tls.index)); }), 1.05, "get over TlsGetValue, within 5%"},
          {"TlsGetValue, through an out-of-line call", loop([] { keep(tls_out_of_line(tls.index)); })},
          {"thread_local", loop([] { keep(read_thread_local()); }), 1.0, "not slower than thread_local"},
          {"FlsGetValue", loop([] { keep(FlsGetValue(fls.index)); })}}});
    cases.push_back({section,
                     "slot set, no cleanup function",
                     {"torqa::thread_slot reset", loop([] { store_next(plain_slot); })},
                     {{"TlsSetValue", loop([] { TlsSetValue(tls.index, &marker); })},
                      {"thread_local", loop([] { write_thread_local(&marker); })},
                      {"FlsSetValue", loop([] { FlsSetValue(fls.index, &marker); })}}});
    cases.push_back({section,
                     "slot set, with a cleanup function",
                     {"torqa::thread_slot reset", loop([] { store_next(cleaned_slot); })},
                     {{"TlsSetValue", loop([] { TlsSetValue(tls.index, &marker); })},
                      {"thread_local", loop([] { write_thread_local(&marker); })},
                      {"FlsSetValue", loop([] { FlsSetValue(fls.index, &marker); })}}});
}

void add_tss_counts(std::vector<count_case>& counts)
{
    static torqa::thread_slot<int, nullptr> plain;
    static torqa::thread_slot<int, keep_value> cleaned;
    plain.reset(&marker);
    cleaned.reset(&marker);
    counts.push_back(count_each("slot get", 1000, 0, 0, [] { keep(plain.get()); }));
    counts.push_back(count_each("slot set, no cleanup function", 1000, 0, 0, [] { store_next(plain); }));
    counts.push_back(count_each("slot set, with a cleanup function", 1000, 0, 0, [] { store_next(cleaned); }));
}

} // namespace torqa_bench

// The lock checks of the debug build. Each thread keeps the set of mutexes it
// holds in a record of its own, reached through a TLS index and freed at its
// thread detach; every record is on one list, so that a destruction can see
// what any thread holds or waits for. The graph of acquisition orders is
// process-wide: an edge A -> B says that B was taken while A was held. Both
// the list and the graph are guarded by one critical section of the checker,
// a leaf lock under which nothing else is taken and nothing is reported.
// Storage is fixed: nothing here allocates through the library's allocation
// operator, and past the bounds the check goes partly blind rather than
// reporting what it cannot know.
#ifndef NDEBUG

#include "lock_check.hpp"

#include "lock_report.hpp"
#include "mutex_os.hpp"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace torqa {
namespace detail {
namespace lock_check {

namespace {

// Mutexes one thread holds at once that are checked.
constexpr std::uint32_t max_held = 40;
// Mutexes in the graph and orders between them, indexed from 1; 0 means
// none.
constexpr std::uint32_t max_nodes = 4096;
constexpr std::uint32_t max_edges = 16384;
// Open addressing over the nodes, at most half full.
constexpr std::uint32_t slot_count = 2 * max_nodes;
// The edges of a cycle that one report names.
constexpr std::uint32_t max_named_edges = 10;
// The threads one destruction reports.
constexpr std::size_t max_findings = 8;

} // namespace

namespace {

// The checker's lock: a leaf, under which nothing else is taken, nothing is
// reported and no report is built.
CRITICAL_SECTION checker_lock;

class checker_guard : public section_guard {
public:
    checker_guard()
        : section_guard(&checker_lock)
    {
    }
};

} // namespace

struct thread_record {
    explicit thread_record(DWORD id)
        : thread_id(id)
    {
    }

    bool holds(const void* mutex) const
    {
        const std::uint32_t n = count.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (held[i].load(std::memory_order_relaxed) == mutex) {
                return true;
            }
        }
        return false;
    }

    // Only the record's own thread changes the set. An entry is written
    // before the count that shows it.
    void hold(const void* mutex, bool shared_hold, const site& where)
    {
        const std::uint32_t n = count.load(std::memory_order_relaxed);
        if (n == max_held) {
            ++untracked;
            return;
        }
        sites[n] = where;
        held[n].store(mutex, std::memory_order_relaxed);
        shared[n] = shared_hold;
        count.store(n + 1, std::memory_order_release);
    }

    // The position of `mutex` in the set, or the count when it is not there.
    std::uint32_t position(const void* mutex) const
    {
        const std::uint32_t n = count.load(std::memory_order_relaxed);
        std::uint32_t i = 0;
        while (i < n && held[i].load(std::memory_order_relaxed) != mutex) {
            ++i;
        }
        return i;
    }

    // The set keeps the order of acquisition, which a condition wait's
    // re-take checks against. A reader on another thread may see an entry
    // twice while the later ones move down, but never miss one that stays.
    bool forget(const void* mutex)
    {
        const std::uint32_t n = count.load(std::memory_order_relaxed);
        for (std::uint32_t i = n; i-- > 0;) {
            if (held[i].load(std::memory_order_relaxed) == mutex) {
                for (std::uint32_t j = i + 1; j < n; ++j) {
                    held[j - 1].store(held[j].load(std::memory_order_relaxed), std::memory_order_relaxed);
                    sites[j - 1] = sites[j];
                    shared[j - 1] = shared[j];
                }
                count.store(n - 1, std::memory_order_release);
                return true;
            }
        }
        return false;
    }

    void drop(const void* mutex)
    {
        if (!forget(mutex) && untracked != 0) {
            --untracked;
        }
    }

    // Whether every hold of the thread is listed, so that a recursive kind
    // that is not listed is surely not held.
    bool complete() const { return untracked == 0 && !made_late; }

    thread_record* prev = nullptr;
    thread_record* next = nullptr;
    const DWORD thread_id;
    // Made after some thread went unchecked for want of a record, which may
    // have been this one.
    bool made_late = false;
    std::atomic<const void*> waiting_for{nullptr};
    std::atomic<std::uint32_t> count{0};
    std::atomic<const void*> held[max_held] = {};
    // Whether each hold is shared; read by the record's own thread only.
    bool shared[max_held] = {};
    // Where each listed hold was taken. Another thread reads them only for a
    // report, and may then see one that changes meanwhile.
    site sites[max_held] = {};
    // Where the mutex in waiting_for is being taken.
    site waiting_site = {};
    // The call site that the caller's code gave for its next acquisition.
    const char* next_file = nullptr;
    std::uint32_t next_line = 0;
    // Holds beyond max_held, not checked.
    std::uint32_t untracked = 0;
};

namespace {

// The graph of acquisition orders. A destroyed mutex's node goes with every
// edge it has. Searches are breadth first, so that a report names the
// shortest cycle, and visit only what is reachable from the mutex being
// taken. They follow only the orders of blocking acquisitions: every thread
// of a deadlock is blocked in one, and an order that only a try or timed
// lock made gives up instead, as a back-off from the other order does.
class order_graph {
public:
    struct edge {
        std::uint32_t from;
        std::uint32_t to;
        std::uint32_t next_out;
        std::uint32_t next_in;
        DWORD thread_id;
        // Made by an acquisition that could block: only such an edge was
        // searched for a cycle when it was made, and only such edges close
        // one.
        bool blocking;
        // Whether the hold of `from` and the take of `to` that made the order
        // were exclusive: each pair of modes is an order of its own, since a
        // cycle waits at a mutex only where the pair that meets there does.
        bool from_exclusive;
        bool to_exclusive;
        // Where `from` was taken, and then `to` while it was held.
        site from_site;
        site to_site;
    };

    // The node of `mutex`, made if need be; 0 once the graph is full.
    std::uint32_t node_of(const void* mutex)
    {
        std::uint32_t slot = home(mutex);
        for (; m_slots[slot] != 0; slot = (slot + 1) % slot_count) {
            if (m_nodes[m_slots[slot]].mutex == mutex) {
                return m_slots[slot];
            }
        }
        const std::uint32_t n = take(
            m_free_node, m_used_nodes, max_nodes, [this](std::uint32_t i) -> auto& { return m_nodes[i].out; });
        if (n != 0) {
            m_nodes[n] = node{mutex, 0, 0, {0, 0}, 0, false, {0, 0}, {false, false}, ""};
            m_slots[slot] = n;
        }
        return n;
    }

    void forget(const void* mutex)
    {
        std::uint32_t slot = home(mutex);
        for (; m_slots[slot] != 0; slot = (slot + 1) % slot_count) {
            if (m_nodes[m_slots[slot]].mutex == mutex) {
                break;
            }
        }
        const std::uint32_t n = m_slots[slot];
        if (n == 0) {
            return;
        }
        while (m_nodes[n].out != 0) {
            remove_edge(m_nodes[n].out);
        }
        while (m_nodes[n].in != 0) {
            remove_edge(m_nodes[n].in);
        }
        m_nodes[n].out = m_free_node;
        m_free_node = n;
        vacate(slot);
    }

    // The order from `from` to `to` in the modes given, 0 when there is none.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an edge's ends, named for its direction.
    std::uint32_t edge_between(std::uint32_t from, std::uint32_t to, bool from_exclusive, bool to_exclusive) const
    {
        for (std::uint32_t e = m_nodes[from].out; e != 0; e = m_edges[e].next_out) {
            const edge& out = m_edges[e];
            if (out.to == to && out.from_exclusive == from_exclusive && out.to_exclusive == to_exclusive) {
                return e;
            }
        }
        return 0;
    }

    // Whether an order from `from` to `to` already lets every search pass
    // that one in these modes would: as blocking, and exclusive where it is.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an edge's ends, named for its direction.
    bool covered(std::uint32_t from, std::uint32_t to, bool blocking, bool from_exclusive, bool to_exclusive) const
    {
        for (std::uint32_t e = m_nodes[from].out; e != 0; e = m_edges[e].next_out) {
            const edge& out = m_edges[e];
            if (out.to == to && (out.blocking || !blocking) && (out.from_exclusive || !from_exclusive) &&
                (out.to_exclusive || !to_exclusive)) {
                return true;
            }
        }
        return false;
    }

    edge& at(std::uint32_t e) { return m_edges[e]; }
    const void* mutex_of(std::uint32_t n) const { return m_nodes[n].mutex; }

    // Nothing happens once the graph has no room for it.
    void add_edge(std::uint32_t from, std::uint32_t to, DWORD thread_id, bool blocking, bool from_exclusive,
                  bool to_exclusive, const site& from_site, const site& to_site)
    {
        const std::uint32_t e = take(
            m_free_edge, m_used_edges, max_edges, [this](std::uint32_t i) -> auto& { return m_edges[i].next_out; });
        if (e != 0) {
            m_edges[e] = edge{from,           to,           m_nodes[from].out, m_nodes[to].in, thread_id, blocking,
                              from_exclusive, to_exclusive, from_site,         to_site};
            m_nodes[from].out = e;
            m_nodes[to].in = e;
        }
    }

    // The node of `mutex`, 0 when it has none.
    std::uint32_t existing_node(const void* mutex) const
    {
        for (std::uint32_t slot = home(mutex); m_slots[slot] != 0; slot = (slot + 1) % slot_count) {
            if (m_nodes[m_slots[slot]].mutex == mutex) {
                return m_slots[slot];
            }
        }
        return 0;
    }

    char (&name_of(std::uint32_t n))[32] { return m_nodes[n].name; }

    // Starts a search: no node is marked.
    void new_search()
    {
        // cppcheck-suppress knownConditionTrueFalse ; the count wraps after 2^32 searches
        if (++m_epoch == 0) {
            for (node& n : m_nodes) {
                n.seen[0] = n.seen[1] = 0;
                n.target = 0;
            }
            m_epoch = 1;
        }
    }
    // Marks a node that the search looks for, held exclusively or shared;
    // false if it was marked already.
    bool mark_target(std::uint32_t n, bool exclusive)
    {
        if (m_nodes[n].target == m_epoch) {
            return false;
        }
        m_nodes[n].target = m_epoch;
        m_nodes[n].target_exclusive = exclusive;
        return true;
    }

    // The nearest marked node reachable from `start`, 0 when there is none;
    // the first edges of the path to it in `path`, their number in `length`,
    // and whether the path has more in `longer`. A path waits at each of its
    // mutexes only where the take that reaches it or the hold that leaves it
    // is exclusive, so the search visits each node once per mode of arrival;
    // `exclusive` is the mode in which `start` is taken.
    std::uint32_t path_to_target(std::uint32_t start, bool exclusive, std::uint32_t (&path)[max_named_edges],
                                 std::uint32_t& length, bool& longer)
    {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        m_queue[tail++] = 2 * start + std::uint32_t(exclusive);
        m_nodes[start].seen[exclusive] = m_epoch;
        m_nodes[start].via[exclusive] = 0;
        while (head != tail) {
            const std::uint32_t n = m_queue[head] / 2;
            const bool arrived_exclusive = (m_queue[head++] & 1) != 0;
            if (m_nodes[n].target == m_epoch && (arrived_exclusive || m_nodes[n].target_exclusive)) {
                length = trace(n, arrived_exclusive, path, longer);
                return n;
            }
            for (std::uint32_t e = m_nodes[n].out; e != 0; e = m_edges[e].next_out) {
                const edge& out = m_edges[e];
                node& to = m_nodes[out.to];
                if (out.blocking && (arrived_exclusive || out.from_exclusive) && to.seen[out.to_exclusive] != m_epoch) {
                    to.seen[out.to_exclusive] = m_epoch;
                    to.via[out.to_exclusive] = e;
                    to.via_exclusive[out.to_exclusive] = arrived_exclusive;
                    m_queue[tail++] = 2 * out.to + std::uint32_t(out.to_exclusive);
                }
            }
        }
        return 0;
    }

private:
    // The search's marks are kept per mode of arrival: [1] for a path that
    // takes the mutex exclusively, [0] for one that takes it shared.
    struct node {
        const void* mutex;
        std::uint32_t out;
        std::uint32_t in;
        std::uint32_t seen[2];
        std::uint32_t target;
        bool target_exclusive;
        std::uint32_t via[2];
        bool via_exclusive[2];
        // The debug name the application gave, empty if none.
        char name[32];
    };

    static std::uint32_t home(const void* mutex)
    {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(mutex) >> 3);
        return std::uint32_t((bits * 0x9E3779B97F4A7C15ull) >> 32) % slot_count;
    }

    // An index from the free list, or a fresh one up to `max`; 0 when all
    // are in use.
    template <class Link>
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two list heads of one pool, named.
    static std::uint32_t take(std::uint32_t& free, std::uint32_t& used, std::uint32_t max, Link link)
    {
        if (free != 0) {
            const std::uint32_t i = free;
            free = link(i);
            return i;
        }
        return used <= max ? used++ : 0;
    }

    // Unlinks `e` from both of its lists and frees it.
    void remove_edge(std::uint32_t e)
    {
        const edge gone = m_edges[e];
        std::uint32_t* link = &m_nodes[gone.from].out;
        while (*link != e) {
            link = &m_edges[*link].next_out;
        }
        *link = gone.next_out;
        link = &m_nodes[gone.to].in;
        while (*link != e) {
            link = &m_edges[*link].next_in;
        }
        *link = gone.next_in;
        m_edges[e].next_out = m_free_edge;
        m_free_edge = e;
    }

    // Empties a slot, moving back the entries of the same run that would no
    // longer be found past the gap.
    void vacate(std::uint32_t gap)
    {
        for (std::uint32_t slot = (gap + 1) % slot_count; m_slots[slot] != 0; slot = (slot + 1) % slot_count) {
            const std::uint32_t wanted = home(m_nodes[m_slots[slot]].mutex);
            const bool reachable_past_gap =
                gap <= slot ? (wanted > gap && wanted <= slot) : (wanted > gap || wanted <= slot);
            if (!reachable_past_gap) {
                m_slots[gap] = m_slots[slot];
                gap = slot;
            }
        }
        m_slots[gap] = 0;
    }

    // Calls step(edge) for each edge of the search's path to `found`, from
    // the far end.
    template <class Step> void walk_back(std::uint32_t found, bool exclusive, Step step) const
    {
        std::uint32_t n = found;
        bool mode = exclusive;
        while (m_nodes[n].via[mode] != 0) {
            const std::uint32_t e = m_nodes[n].via[mode];
            step(e);
            mode = m_nodes[n].via_exclusive[mode];
            n = m_edges[e].from;
        }
    }

    std::uint32_t trace(std::uint32_t found, bool exclusive, std::uint32_t (&path)[max_named_edges], bool& longer)
    {
        std::uint32_t length = 0;
        walk_back(found, exclusive, [&length](std::uint32_t) { ++length; });
        longer = length > max_named_edges;
        // Walked from the far end; only the first max_named_edges are kept.
        std::uint32_t i = length;
        walk_back(found, exclusive, [&](std::uint32_t e) {
            if (--i < max_named_edges) {
                path[i] = e;
            }
        });
        return length < max_named_edges ? length : max_named_edges;
    }

    node m_nodes[max_nodes + 1] = {};
    edge m_edges[max_edges + 1] = {};
    std::uint32_t m_slots[slot_count] = {};
    // A node once per mode of arrival.
    std::uint32_t m_queue[2 * (max_nodes + 1)] = {};
    std::uint32_t m_free_node = 0;
    std::uint32_t m_free_edge = 0;
    std::uint32_t m_used_nodes = 1;
    std::uint32_t m_used_edges = 1;
    std::uint32_t m_epoch = 0;
};

// Set between module attach and detach; the checks are off without it.
bool ready = false;
// The record slot's value on a thread whose record was freed at its detach:
// a lock taken later, from a thread_local destructor, goes unchecked, since
// nothing would free a record made then.
char ended_storage;
thread_record* const detached = reinterpret_cast<thread_record*>(&ended_storage);
// Allocated at the first acquisition, so that a process that never locks
// uses no index; until then no thread has a record.
std::atomic<DWORD> record_slot{TLS_OUT_OF_INDEXES};
// Set once an acquisition went unchecked for want of a record.
std::atomic<bool> records_missed{false};
thread_record* records = nullptr;
order_graph graph;

// The TLS calls set the thread's last error; a lock must leave it alone.
class last_error_kept {
public:
    last_error_kept()
        : m_error(GetLastError())
    {
    }
    ~last_error_kept() { SetLastError(m_error); }
    last_error_kept(const last_error_kept&) = delete;
    last_error_kept& operator=(const last_error_kept&) = delete;

private:
    DWORD m_error;
};

thread_record* existing_record()
{
    const DWORD slot = record_slot.load(std::memory_order_acquire);
    if (!ready || slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    const last_error_kept kept;
    auto* const record = static_cast<thread_record*>(TlsGetValue(slot));
    return record == detached ? nullptr : record;
}

// The index of the records, allocated by the first thread to need it; with
// none left, every acquisition tries again and goes unchecked.
DWORD records_slot()
{
    const DWORD slot = record_slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) {
        return slot;
    }
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) {
        return made;
    }
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (record_slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        return made;
    }
    TlsFree(made);
    return expected;
}

thread_record* missed()
{
    records_missed.store(true, std::memory_order_relaxed);
    return nullptr;
}

// The calling thread's record, made at its first acquisition; null when
// there is no storage or no slot for it, and the thread goes unchecked.
thread_record* own_record()
{
    if (!ready) {
        return nullptr;
    }
    const last_error_kept kept;
    const DWORD slot = records_slot();
    if (slot == TLS_OUT_OF_INDEXES) {
        return missed();
    }
    if (auto* const existing = static_cast<thread_record*>(TlsGetValue(slot))) {
        return existing == detached ? nullptr : existing;
    }
    void* const storage = HeapAlloc(GetProcessHeap(), 0, sizeof(thread_record));
    if (storage == nullptr) {
        return missed();
    }
    auto* const record = new (storage) thread_record(GetCurrentThreadId());
    record->made_late = records_missed.load(std::memory_order_relaxed);
    if (!TlsSetValue(slot, record)) {
        record->~thread_record();
        HeapFree(GetProcessHeap(), 0, storage);
        return missed();
    }
    thread_began(record->thread_id);
    const checker_guard guard;
    record->next = records;
    if (records != nullptr) {
        records->prev = record;
    }
    records = record;
    return record;
}

void free_record(thread_record* record)
{
    record->~thread_record();
    HeapFree(GetProcessHeap(), 0, record);
}

// The debug name of `mutex`, copied into `name` (empty when it has none).
void copy_mutex_name(const void* mutex, char (&name)[32])
{
    name[0] = '\0';
    if (!ready) {
        return;
    }
    const checker_guard guard;
    if (const std::uint32_t n = graph.existing_node(mutex)) {
        for (std::size_t i = 0; i < sizeof name; ++i) {
            name[i] = graph.name_of(n)[i];
        }
    }
}

// "0x...", and the mutex's debug name where it has one.
report_text& mutex_named(report_text& text, const void* mutex)
{
    char name[32];
    copy_mutex_name(mutex, name);
    return text.mutex(mutex, name);
}

// One line of a report's detail: where a thread took a mutex.
void taking(report_text& text, DWORD thread_id, const char* what, const void* mutex, const site& where)
{
    text.text("\n  thread ").number(thread_id).text(" ").text(what).text(" ").address(mutex).at(where);
}

// A cycle that a new order closes, copied out of the graph under the
// checker's lock so that its report is built outside it: the held mutex
// where it closes, and the recorded orders that lead there.
struct cycle {
    struct order {
        const void* from;
        const void* to;
        DWORD thread_id;
        site from_site;
        site to_site;
    };
    const void* holding;
    order orders[max_named_edges];
    std::uint32_t length;
    bool longer;
};

// The report of `found`, which thread `self` closes by taking `mutex` at
// `where`; returns its key, made of every acquisition it cites.
std::uint64_t describe(const thread_record& self, const void* mutex, const site& where, const cycle& found,
                       report_text& text)
{
    text.text("lock order inversion: ").thread(self.thread_id).text(" takes mutex ");
    mutex_named(text, mutex).text(" while holding ");
    mutex_named(text, found.holding).text(", against the order on record: ");
    for (std::uint32_t i = 0; i < found.length; ++i) {
        const cycle::order& o = found.orders[i];
        text.text(i == 0 ? "" : "; ");
        mutex_named(text, o.to).text(" taken while holding ");
        mutex_named(text, o.from).text(" by ").thread(o.thread_id);
    }
    if (found.longer) {
        text.text("; ...");
    }
    const site& held_at = self.sites[self.position(found.holding)];
    taking(text, self.thread_id, "takes", mutex, where);
    taking(text, self.thread_id, "took", found.holding, held_at);
    std::uint64_t key = mix_site(mix_site(0, where), held_at);
    for (std::uint32_t i = 0; i < found.length; ++i) {
        const cycle::order& o = found.orders[i];
        taking(text, o.thread_id, "took", o.from, o.from_site);
        taking(text, o.thread_id, "then took", o.to, o.to_site);
        key = mix_site(mix_site(key, o.from_site), o.to_site);
    }
    return key;
}

// Adds the orders "mutex taken while each held one was held" for the
// calling thread, from its held mutex at position `first_held` on. For a
// blocking acquisition a new order that closes a cycle is copied to `found`;
// returns whether it did.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one walk of the held mutexes and the cycle it finds.
bool add_orders(thread_record& self, std::uint32_t first_held, const void* mutex, bool blocking, bool exclusive,
                const site& where, cycle& found)
{
    const std::uint32_t held_count = self.count.load(std::memory_order_relaxed);
    if (held_count <= first_held) {
        return false;
    }
    const checker_guard guard;
    const std::uint32_t taken = graph.node_of(mutex);
    if (taken == 0) {
        return false;
    }
    // The held mutexes for which this is a new order, in the modes of this
    // hold and take, with the edge in those modes that exists already.
    struct order {
        std::uint32_t held;
        std::uint32_t existing;
        bool held_exclusive;
        std::uint32_t position;
    } orders[max_held];
    std::uint32_t order_count = 0;
    graph.new_search();
    for (std::uint32_t i = first_held; i < held_count; ++i) {
        const std::uint32_t h = graph.node_of(self.held[i].load(std::memory_order_relaxed));
        if (h == 0 || h == taken) {
            continue;
        }
        const bool held_exclusive = !self.shared[i];
        // An order is new where no recorded one lets a search pass as far.
        if (!graph.covered(h, taken, blocking, held_exclusive, exclusive) && graph.mark_target(h, held_exclusive)) {
            orders[order_count++] = {h, graph.edge_between(h, taken, held_exclusive, exclusive), held_exclusive, i};
        }
    }
    bool closes = false;
    if (blocking && order_count != 0) {
        std::uint32_t path[max_named_edges];
        std::uint32_t length = 0;
        bool longer = false;
        const std::uint32_t held = graph.path_to_target(taken, exclusive, path, length, longer);
        if (held != 0) {
            closes = true;
            found.holding = graph.mutex_of(held);
            found.length = length;
            found.longer = longer;
            for (std::uint32_t i = 0; i < length; ++i) {
                const order_graph::edge& e = graph.at(path[i]);
                found.orders[i] = {graph.mutex_of(e.from), graph.mutex_of(e.to), e.thread_id, e.from_site, e.to_site};
            }
        }
    }
    for (std::uint32_t i = 0; i < order_count; ++i) {
        const site& from_site = self.sites[orders[i].position];
        if (orders[i].existing != 0) {
            // Made by a try before, and now by a blocking lock.
            order_graph::edge& e = graph.at(orders[i].existing);
            e.blocking = true;
            e.thread_id = self.thread_id;
            e.from_site = from_site;
            e.to_site = where;
        } else {
            graph.add_edge(orders[i].held, taken, self.thread_id, blocking, orders[i].held_exclusive, exclusive,
                           from_site, where);
        }
    }
    return closes;
}

} // namespace

acquisition::acquisition(const void* mutex, kind k, attempt how)
    : m_record(own_record())
    , m_mutex(mutex)
    , m_how(how)
    , m_shared(k == kind::shared)
    , m_state(state::unchecked)
{
    if (m_record == nullptr) {
        return;
    }
    const char* const file = std::exchange(m_record->next_file, nullptr);
    const std::uint32_t line = m_record->next_line;
    if (m_record->holds(mutex)) {
        if (k == kind::recursive) {
            m_state = state::nested;
            return;
        }
        m_state = state::relock;
        capture(m_site, file, line);
        const site& held_at = m_record->sites[m_record->position(mutex)];
        report_text what;
        what.text("relock: ").thread(m_record->thread_id).text(" locks non-recursive mutex ");
        mutex_named(what, mutex).text(", which it holds already");
        taking(what, m_record->thread_id, "takes", mutex, m_site);
        taking(what, m_record->thread_id, "took", mutex, held_at);
        report(lock_check_kind::relock, what, mix_site(mix_site(0, m_site), held_at), &m_site);
        return;
    }
    capture(m_site, file, line);
    if (k == kind::recursive && how == attempt::blocking && !m_record->complete()) {
        m_state = state::unsure;
        return;
    }
    check_fresh();
}

bool acquisition::unsure() const
{
    return m_state == state::unsure;
}

void acquisition::check_fresh()
{
    m_state = state::fresh;
    if (m_how == attempt::blocking) {
        cycle found;
        if (add_orders(*m_record, 0, m_mutex, true, !m_shared, m_site, found)) {
            report_text what;
            const std::uint64_t key = describe(*m_record, m_mutex, m_site, found, what);
            report(lock_check_kind::inversion, what, key, &m_site);
        }
    }
    if (m_how != attempt::trying) {
        m_record->waiting_site = m_site;
        m_record->waiting_for.store(m_mutex, std::memory_order_release);
    }
}

void acquisition::done(bool acquired, bool nested_level)
{
    if (nested_level && m_state == state::fresh) {
        // The record did not list it, but the OS object counted a further
        // level: nothing new is held and no order was made.
        m_state = state::nested;
        m_record->waiting_for.store(nullptr, std::memory_order_release);
    }
    switch (m_state) {
    case state::unchecked:
    case state::unsure:
    case state::nested:
        return;
    case state::relock:
        // Held twice, as the OS object counts it; no order is new.
        if (acquired) {
            m_record->hold(m_mutex, m_shared, m_site);
        }
        return;
    case state::fresh:
        if (acquired && m_how != attempt::blocking) {
            cycle unused;
            add_orders(*m_record, 0, m_mutex, false, !m_shared, m_site, unused);
        }
        if (acquired) {
            m_record->hold(m_mutex, m_shared, m_site);
        }
        m_record->waiting_for.store(nullptr, std::memory_order_release);
        return;
    }
}

void releasing(const void* mutex)
{
    if (thread_record* const record = existing_record()) {
        record->drop(mutex);
    }
}

reacquisition::reacquisition(const void* mutex)
    : m_record(existing_record())
{
    if (m_record == nullptr) {
        return;
    }
    // The hold of `mutex` stays as it was; the mutexes taken after it are
    // held while it is taken back, which is a blocking order like any other.
    site where;
    capture(where, std::exchange(m_record->next_file, nullptr), m_record->next_line);
    const std::uint32_t at = m_record->position(mutex);
    cycle found;
    if (at != m_record->count.load(std::memory_order_relaxed) &&
        add_orders(*m_record, at + 1, mutex, true, true, where, found)) {
        report_text what;
        const std::uint64_t key = describe(*m_record, mutex, where, found, what);
        report(lock_check_kind::inversion, what, key, &where);
    }
    m_record->waiting_site = where;
    m_record->waiting_for.store(mutex, std::memory_order_release);
}

reacquisition::~reacquisition()
{
    if (m_record != nullptr) {
        m_record->waiting_for.store(nullptr, std::memory_order_release);
    }
}

void destroying(const void* mutex)
{
    if (!ready) {
        return;
    }
    struct finding {
        DWORD thread_id;
        bool held;
        site where;
    } findings[max_findings];
    std::size_t count = 0;
    char name[32];
    {
        const checker_guard guard;
        for (const thread_record* r = records; r != nullptr && count < max_findings; r = r->next) {
            if (r->holds(mutex)) {
                findings[count++] = {r->thread_id, true, r->sites[r->position(mutex)]};
            }
            if (r->waiting_for.load(std::memory_order_acquire) == mutex && count < max_findings) {
                findings[count++] = {r->thread_id, false, r->waiting_site};
            }
        }
        // The report still names the mutex that has left the graph.
        copy_mutex_name(mutex, name);
        graph.forget(mutex);
    }
    // A later mutex in the same storage is not held by this thread.
    if (thread_record* const self = existing_record()) {
        while (self->forget(mutex)) {
        }
    }
    if (count == 0) {
        return;
    }
    site where;
    capture(where, nullptr, 0);
    const DWORD self_id = GetCurrentThreadId();
    for (std::size_t i = 0; i < count; ++i) {
        const finding& f = findings[i];
        report_text what;
        what.text(f.held ? "destroyed while held: mutex " : "destroyed while awaited: mutex ")
            .mutex(mutex, name)
            .text(f.held ? ", held by " : ", awaited by ")
            .thread(f.thread_id);
        taking(what, self_id, "destroys", mutex, where);
        taking(what, f.thread_id, f.held ? "took" : "takes", mutex, f.where);
        const lock_check_kind kind =
            f.held ? lock_check_kind::destroyed_while_held : lock_check_kind::destroyed_while_awaited;
        report(kind, what, mix_site(mix_site(0, where), f.where), &where);
    }
}

void module_attach()
{
    InitializeCriticalSection(&checker_lock);
    ready = open_reports();
}

void name_thread(unsigned long id, const char* name)
{
    thread_named(DWORD(id), name);
}

// Every thread's end gives up its name, whether or not it locked, so that a
// later thread with its id is not reported under it.
void thread_detach()
{
    if (!ready) {
        return;
    }
    lock_check::thread_ended(GetCurrentThreadId());
    thread_record* const record = existing_record();
    if (record == nullptr) {
        return;
    }
    TlsSetValue(record_slot.load(std::memory_order_relaxed), detached);
    {
        const checker_guard guard;
        if (record->prev != nullptr) {
            record->prev->next = record->next;
        } else {
            records = record->next;
        }
        if (record->next != nullptr) {
            record->next->prev = record->prev;
        }
    }
    free_record(record);
}

// Any thread's record may go: no other thread runs in the module now.
void module_detach(bool process_ending)
{
    ready = false;
    if (process_ending) {
        return;
    }
    while (records != nullptr) {
        thread_record* const next = records->next;
        free_record(records);
        records = next;
    }
    const DWORD slot = record_slot.exchange(TLS_OUT_OF_INDEXES);
    if (slot != TLS_OUT_OF_INDEXES) {
        TlsFree(slot);
    }
    close_reports(false);
    DeleteCriticalSection(&checker_lock);
}

} // namespace lock_check

void note_lock_site(const char* file, unsigned line) noexcept
{
    if (lock_check::thread_record* const record = lock_check::own_record()) {
        record->next_file = file;
        record->next_line = line;
    }
}

void name_lock(const void* mutex, const char* name) noexcept
{
    using namespace lock_check;
    if (!ready) {
        return;
    }
    const checker_guard guard;
    if (const std::uint32_t n = graph.node_of(mutex)) {
        char(&kept)[32] = graph.name_of(n);
        std::size_t i = 0;
        for (; name != nullptr && name[i] != '\0' && i + 1 < sizeof kept; ++i) {
            kept[i] = name[i];
        }
        kept[i] = '\0';
    }
}

} // namespace detail
} // namespace torqa

#endif

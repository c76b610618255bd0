// Started by tests/lock_report/check.cmake, under the action its environment
// chooses: makes the lock-check mistakes of the scenario its argument names,
// and prints on standard output what each report must contain, one
// "expect N: TEXT" line per piece (N counts the reports from 1), and each
// "site N: LINE START" whose detail line (the one that begins with START)
// must have return addresses that resolve to LINE of this file. Built twice:
// with and without NDEBUG, as code of either kind runs on the debug DLL.
//   mistakes  an inversion, a relock and a destruction while held, each
//             twice; exits 0 when the process goes on through all of them
//   handler   the same under a handler that prints each kind and returns
//             what the second argument says (go-on or stop)
//   contents  inversions of two and three mutexes across named threads, a
//             relock and a destruction while held, with debug names
//   blocked   a thread blocked in each kind's lock while another relocks
//   sample    the README's sample report, one thread locking through
//             std::lock_guard
//   long      an inversion of three mutexes with long names, whose report
//             is longer than the run time's assertion keeps
//   helper    two inversions made through one helper function, from two
//             places
//   churn     relocks reported while other threads start, lock and end;
//             prints "done" unless a report and a thread's end deadlock
#include <torqa/lock_checks.hpp>
#include <torqa/mutex.hpp>
#include <torqa/recursive_mutex.hpp>
#include <torqa/thread.hpp>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

int report_number = 0;

// 0x and every hex digit, as the reports write an address.
std::string named(const void* p)
{
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "0x%0*llx", int(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

// The debug names given, as reports show them: none where this file is built
// with NDEBUG, whose set_debug_name() does nothing.
std::map<const void*, std::string> debug_names;

template <class M> void give_name(M& m, const char* text)
{
    m.set_debug_name(text);
#ifndef NDEBUG
    debug_names[&m] = text;
#endif
}

// A mutex as a report's first line shows it.
std::string shown(const void* m)
{
    const auto found = debug_names.find(m);
    return found == debug_names.end() ? named(m) : named(m) + " \"" + found->second + "\"";
}

void expect(const std::string& text)
{
    std::printf("expect %d: %s\n", report_number, text.c_str());
}

// The detail line that begins with "thread THREAD WHAT MUTEX" has return
// addresses that lead to `line` of this file.
void expect_chain(DWORD thread, const char* what, const void* mutex, unsigned line)
{
    std::printf("site %d: %u thread %lu %s %s\n", report_number, line, static_cast<unsigned long>(thread), what,
                named(mutex).c_str());
}

// The detail line of an acquisition at `line` of this file: where this file
// is built without NDEBUG it names the line, and either way its return
// addresses lead to it.
void expect_site(DWORD thread, const char* what, const void* mutex, unsigned line)
{
    const std::string start = "thread " + std::to_string(thread) + " " + what + " " + named(mutex);
#ifndef NDEBUG
    expect(start + " at " + __FILE__ + ":" + std::to_string(line) + " (");
#else
    expect(start + " (");
#endif
    expect_chain(thread, what, mutex, line);
}

// Runs `body` on a torqa thread named `name`; returns its id once it ended.
DWORD on_thread(const char* name, const std::function<void()>& body)
{
    DWORD id = 0;
    torqa::thread t([&] {
        id = GetCurrentThreadId();
        torqa::this_thread::set_name(name);
        body();
    });
    t.join();
    return id;
}

// A mutex held by a holder that is never destroyed, so that the mutex can be
// destroyed while held.
template <class M> void destroy_while_held(M* m, unsigned& line)
{
    alignas(typename M::holder) static unsigned char storage[sizeof(typename M::holder)];
    line = __LINE__ + 1;
    new (storage) typename M::holder(*m);
    delete m;
}

void inversion_relock_destruction()
{
    torqa::mutex a;
    torqa::mutex b;
    on_thread("first", [&] {
        torqa::mutex::holder ha(a);
        torqa::mutex::holder hb(b);
    });
    for (int round = 0; round < 2; ++round) {
        on_thread("second", [&] {
            torqa::mutex::holder hb(b);
            torqa::mutex::holder ha(a);
        });
    }
    torqa::timed_mutex r;
    for (int round = 0; round < 2; ++round) {
        torqa::timed_mutex::holder h(r);
        torqa::timed_mutex::holder again(r, torqa::no_wait);
    }
    for (int round = 0; round < 2; ++round) {
        unsigned line = 0;
        destroy_while_held(new torqa::mutex, line);
    }
}

const char* kind_name(torqa::lock_check_kind kind)
{
    switch (kind) {
    case torqa::lock_check_kind::inversion:
        return "inversion";
    case torqa::lock_check_kind::relock:
        return "relock";
    case torqa::lock_check_kind::destroyed_while_held:
        return "destroyed_while_held";
    case torqa::lock_check_kind::destroyed_while_awaited:
        return "destroyed_while_awaited";
    }
    return "?";
}

bool go_on = true;

bool print_kind(torqa::lock_check_kind kind, const char* text)
{
    std::printf("handled %s: %.40s\n", kind_name(kind), text);
    std::fflush(stdout);
    return go_on;
}

void contents()
{
    torqa::this_thread::set_name("main");
    const DWORD self = GetCurrentThreadId();
    torqa::mutex a;
    torqa::timed_mutex b;
    give_name(a, "alpha");
    give_name(b, "beta");
    unsigned a1 = 0;
    unsigned b1 = 0;
    const DWORD first = on_thread("first", [&] {
        a1 = __LINE__ + 1;
        torqa::mutex::holder ha(a);
        b1 = __LINE__ + 1;
        torqa::timed_mutex::holder hb(b);
    });
    unsigned a2 = 0;
    unsigned b2 = 0;
    std::fflush(stdout);
    const DWORD second = on_thread("second", [&] {
        b2 = __LINE__ + 1;
        torqa::timed_mutex::holder hb(b, std::chrono::seconds(5));
        a2 = __LINE__ + 1;
        torqa::mutex::holder ha(a);
    });
    report_number = 1;
    expect("lock order inversion: thread " + std::to_string(second) + " \"second\" takes mutex " + shown(&a) +
           " while holding " + shown(&b) + ", against the order on record: " + shown(&b) + " taken while holding " +
           shown(&a) + " by thread " + std::to_string(first) + " \"first\"");
    expect_site(second, "takes", &a, a2);
    expect_site(second, "took", &b, b2);
    expect_site(first, "took", &a, a1);
    expect_site(first, "then took", &b, b1);

    torqa::recursive_mutex x;
    torqa::try_mutex y;
    torqa::recursive_timed_mutex z;
    give_name(x, "x");
    give_name(y, "y");
    give_name(z, "z");
    const auto both = [](auto& outer, auto& inner, unsigned& outer_line, unsigned& inner_line) {
        outer_line = __LINE__ + 1;
        typename std::remove_reference_t<decltype(outer)>::holder h1(outer);
        inner_line = __LINE__ + 1;
        typename std::remove_reference_t<decltype(inner)>::holder h2(inner);
    };
    unsigned lines[6] = {};
    unsigned callers[3] = {};
    const DWORD t1 = on_thread("x-y", [&] { callers[0] = __LINE__, both(x, y, lines[0], lines[1]); });
    const DWORD t2 = on_thread("y-z", [&] { callers[1] = __LINE__, both(y, z, lines[2], lines[3]); });
    const DWORD t3 = on_thread("z-x", [&] { callers[2] = __LINE__, both(z, x, lines[4], lines[5]); });
    report_number = 2;
    expect("lock order inversion: thread " + std::to_string(t3) + " \"z-x\" takes mutex " + shown(&x) +
           " while holding " + shown(&z) + ", against the order on record: " + shown(&y) + " taken while holding " +
           shown(&x) + " by thread " + std::to_string(t1) + " \"x-y\"; " + shown(&z) + " taken while holding " +
           shown(&y) + " by thread " + std::to_string(t2) + " \"y-z\"");
    expect_site(t3, "takes", &x, lines[5]);
    expect_site(t3, "took", &z, lines[4]);
    expect_site(t1, "took", &x, lines[0]);
    expect_site(t1, "then took", &y, lines[1]);
    expect_site(t2, "took", &y, lines[2]);
    expect_site(t2, "then took", &z, lines[3]);
    // Made at the same lines, from three callers: each chain leads to its own.
    expect_chain(t3, "takes", &x, callers[2]);
    expect_chain(t3, "took", &z, callers[2]);
    expect_chain(t1, "took", &x, callers[0]);
    expect_chain(t1, "then took", &y, callers[0]);
    expect_chain(t2, "took", &y, callers[1]);
    expect_chain(t2, "then took", &z, callers[1]);

    torqa::try_mutex r;
    give_name(r, "index.guard");
    {
        const unsigned r1 = __LINE__ + 1;
        torqa::try_mutex::holder h(r);
        const unsigned r2 = __LINE__ + 1;
        torqa::try_mutex::holder again(r);
        report_number = 3;
        expect("relock: thread " + std::to_string(self) + " \"main\" locks non-recursive mutex " + shown(&r) +
               ", which it holds already");
        expect_site(self, "takes", &r, r2);
        expect_site(self, "took", &r, r1);
    }

    auto* const d = new torqa::recursive_try_mutex;
    give_name(*d, "table.guard");
    const void* const gone = d;
    unsigned d1 = 0;
    destroy_while_held(d, d1);
    report_number = 4;
    expect("destroyed while held: mutex " + shown(gone) + ", held by thread " + std::to_string(self) + " \"main\"");
    expect_site(self, "took", gone, d1);
    expect("thread " + std::to_string(self) + " destroys " + named(gone) + " (lock_report_child");
}

// Every kind held by this thread, with another thread blocked in its lock;
// then a relock by a third thread ends the process.
template <class M> void block_on(M& m, std::vector<torqa::thread*>& waiters)
{
    torqa::lock_access::lock(m);
    waiters.push_back(new torqa::thread([&m] { typename M::holder h(m); }));
}

void blocked()
{
    torqa::mutex m1;
    torqa::try_mutex m2;
    torqa::timed_mutex m3;
    torqa::recursive_mutex m4;
    torqa::recursive_try_mutex m5;
    torqa::recursive_timed_mutex m6;
    std::vector<torqa::thread*> waiters;
    block_on(m1, waiters);
    block_on(m2, waiters);
    block_on(m3, waiters);
    block_on(m4, waiters);
    block_on(m5, waiters);
    block_on(m6, waiters);
    Sleep(50);
    torqa::thread relocker([] {
        torqa::mutex r;
        torqa::mutex::holder h(r);
        torqa::mutex::holder again(r);
    });
    relocker.join();
    std::printf("the process went on\n");
}

void sample()
{
    torqa::mutex table;
    torqa::mutex index;
    give_name(table, "table.guard");
    give_name(index, "index.guard");
    on_thread("loader", [&] {
        torqa::mutex::holder t(table);
        torqa::mutex::holder i(index);
    });
    on_thread("indexer", [&] {
        const std::lock_guard<torqa::mutex> i(index);
        const std::lock_guard<torqa::mutex> t(table);
    });
}

// A report of more than 1 KB: every one of its citations must reach the
// output, and the assertion names the line of the lock being taken.
void long_report()
{
    torqa::mutex x;
    torqa::mutex y;
    torqa::mutex z;
    give_name(x, "the first mutex of three, named");
    give_name(y, "the second mutex of three, named");
    give_name(z, "the third mutex of three, named");
    unsigned lines[6] = {};
    const DWORD t1 = on_thread("a thread that takes x and then y", [&] {
        lines[0] = __LINE__ + 1;
        torqa::mutex::holder h1(x);
        lines[1] = __LINE__ + 1;
        torqa::mutex::holder h2(y);
    });
    const DWORD t2 = on_thread("a thread that takes y and then z", [&] {
        lines[2] = __LINE__ + 1;
        torqa::mutex::holder h1(y);
        lines[3] = __LINE__ + 1;
        torqa::mutex::holder h2(z);
    });
    report_number = 1;
    DWORD t3 = 0;
    torqa::thread closing([&] {
        t3 = GetCurrentThreadId();
        torqa::this_thread::set_name("a thread that takes z and then x");
        lines[4] = __LINE__ + 1;
        torqa::mutex::holder h1(z);
        expect("lock order inversion: thread " + std::to_string(t3) +
               " \"a thread that takes z and then x\" takes mutex " + shown(&x) + " while holding " + shown(&z));
        expect_site(t3, "took", &z, lines[4]);
        expect_site(t1, "took", &x, lines[0]);
        expect_site(t1, "then took", &y, lines[1]);
        expect_site(t2, "took", &y, lines[2]);
        expect_site(t2, "then took", &z, lines[3]);
        expect_site(t3, "takes", &x, __LINE__ + 2);
        std::printf("ends at line %u\n", __LINE__ + 1);
        torqa::mutex::holder h2(x);
    });
    closing.join();
}

// Both inversions take their locks in the helper's lines; only the callers
// of the helper tell them apart.
void lock_in_turn(torqa::mutex& first, torqa::mutex& then)
{
    torqa::mutex::holder h1(first);
    torqa::mutex::holder h2(then);
}

void through_helper()
{
    torqa::mutex a;
    torqa::mutex b;
    torqa::mutex c;
    torqa::mutex d;
    on_thread("a-b", [&] { lock_in_turn(a, b); });
    on_thread("c-d", [&] { lock_in_turn(c, d); });
    on_thread("b-a", [&] { lock_in_turn(b, a); });
    on_thread("d-c", [&] { lock_in_turn(d, c); });
}

// Each relock builds its report, naming the modules of its chain, while
// threads that locked end, each freeing its record at its thread detach.
void churn()
{
    std::atomic<bool> stop{false};
    torqa::thread reporter([&] {
        torqa::try_mutex r;
        while (!stop.load()) {
            torqa::try_mutex::holder h(r);
            torqa::try_mutex::holder again(r, torqa::no_wait);
        }
    });
    torqa::mutex m;
    for (int i = 0; i < 500; ++i) {
        torqa::thread t([&m] { torqa::mutex::holder h(m); });
        t.join();
    }
    stop.store(true);
    reporter.join();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (scenario == "mistakes") {
        inversion_relock_destruction();
    } else if (scenario == "handler") {
        go_on = argc > 2 && std::strcmp(argv[2], "go-on") == 0;
        if (torqa::set_lock_check_handler(&print_kind) != nullptr ||
            torqa::set_lock_check_handler(&print_kind) != &print_kind) {
            return 2;
        }
        inversion_relock_destruction();
    } else if (scenario == "contents") {
        contents();
    } else if (scenario == "blocked") {
        blocked();
    } else if (scenario == "sample") {
        sample();
    } else if (scenario == "long") {
        long_report();
    } else if (scenario == "helper") {
        through_helper();
    } else if (scenario == "churn") {
        churn();
    } else if (scenario == "enabled") {
        std::printf("lock checks %s\n", torqa::lock_checks_enabled() ? "enabled" : "absent");
    } else {
        return 2;
    }
    std::printf("done\n");
    return 0;
}

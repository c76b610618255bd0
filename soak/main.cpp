// The soak run: randomised workloads against torqa.dll side by side until the
// time is up, a progress line every few seconds, and a verdict line. A
// workload that makes no progress for stall_seconds is taken as hung.
#include "harness.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::steady_clock;

// One driver thread per chosen workload runs seeded rounds back to back, while the main thread
// wakes about once a second to compare counters, report progress and watch the clock. The two
// sides meet in the counters and done flag of each workload and in stopping. The run seed is set
// before the first driver starts, because every round's seed is derived from it. When the time is
// up the main loop raises stopping and keeps watching until every driver has finished its round;
// only then does it join them and print the verdict.
constexpr unsigned stall_seconds = 120;

const char* const usage = "usage: torqa_soak [--seconds N] [--seed S] [--only WORKLOAD] [--progress SECONDS]\n"
                          "  --seconds N      run for N seconds (default 60)\n"
                          "  --seed S         replay the schedule choices of seed S (default: from the clock)\n"
                          "  --only WORKLOAD  run one workload: queue, recursive, threads or once\n"
                          "  --progress N     a progress line every N seconds (default 5)\n";

soak::workload workloads[] = {
    {"queue", "items", &soak::queue_round},
    {"recursive", "handoffs", &soak::recursive_round},
    {"threads", "threads", &soak::threads_round},
    {"once", "calls", &soak::once_round},
};

// Drivers read this only between rounds, so a round under way when it is raised still runs to its
// end with all its checks.
std::atomic<bool> stopping{false};

void drive(soak::workload& w, std::size_t index)
{
    for (std::uint64_t round = 0; !stopping.load(); ++round) {
        w.run_round(w, soak::stream_seed(soak::run_seed, index, round));
        w.rounds.fetch_add(1);
    }
    // From here on the counters stand still for good. The main loop reads this flag so that a
    // workload that finished early is not taken for a stalled one while a slower one completes its
    // last round.
    w.done.store(true);
}

std::string figures(const std::vector<soak::workload*>& running)
{
    std::string line;
    for (const soak::workload* w : running) {
        char part[128];
        std::snprintf(part, sizeof part, "%s%s %llu %s in %llu rounds", line.empty() ? "" : "; ", w->name,
                      static_cast<unsigned long long>(w->ops.load()), w->unit,
                      static_cast<unsigned long long>(w->rounds.load()));
        line += part;
    }
    return line;
}

// Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. The first test
// rejects an empty text, the second one any trailing characters, as in "5s".
bool parse_number(const char* text, unsigned long long& value)
{
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return text[0] != '\0' && *end == '\0';
}

int bad_usage(const char* what)
{
    std::fprintf(stderr, "torqa_soak: %s\n%s", what, usage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long long seconds = 60;
    unsigned long long progress = 5;
    unsigned long long seed = 0;
    bool seed_given = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", usage);
            return 0;
        }
        // Help is handled above because it is the one option without a value; everything past this
        // point consumes two arguments.
        if (i + 1 >= argc) {
            return bad_usage(("unknown argument or missing value: " + arg).c_str());
        }
        const char* value = argv[++i];
        // The parsing happens inside the conditions, so a matching option needs no body. A value
        // that does not parse fails its own branch, matches no other name and ends in the usage
        // error. A progress of 0 is refused because the main loop divides by it.
        if (arg == "--seconds" && parse_number(value, seconds)) {
        } else if (arg == "--progress" && parse_number(value, progress) && progress > 0) {
        } else if (arg == "--seed" && parse_number(value, seed)) {
            seed_given = true;
        } else if (arg == "--only") {
            only = value;
        } else {
            return bad_usage(("unknown argument or bad value: " + arg + " " + value).c_str());
        }
    }
    // A flag rather than a test for 0, so that 0 can be given as a seed like any other number.
    if (!seed_given) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        seed = soak::stream_seed(std::uint64_t(now.QuadPart), GetCurrentProcessId());
    }
    soak::run_seed = seed;

    std::vector<soak::workload*> running;
    for (soak::workload& w : workloads) {
        if (only == nullptr || std::strcmp(only, w.name) == 0) {
            running.push_back(&w);
        }
    }
    if (running.empty()) {
        // The list can be empty only when a name was given, as without one every workload is
        // taken, so only is not null here.
        return bad_usage((std::string("no such workload: ") + only).c_str());
    }
    std::printf("soak: seed %llu, %llu s, pid %lu\n", seed, seconds, GetCurrentProcessId());
    // Output to a pipe is held back in blocks, so without the flush a program reading it would get
    // this line late.
    std::fflush(stdout);

    std::vector<std::thread> drivers;
    for (soak::workload* w : running) {
        // The index is the position in the full table, not in running: "once" has index 3 with or
        // without --only, and so draws the same round seeds for a given run seed.
        drivers.emplace_back(drive, std::ref(*w), std::size_t(w - workloads));
    }
    const std::string stalled = "no progress for " + std::to_string(stall_seconds) + " s: a thread is blocked for good";
    // Time is measured, not counted in passes: on a loaded machine a pass
    // takes longer than its second.
    const steady_clock::time_point started = steady_clock::now();
    const auto seconds_since = [](steady_clock::time_point t) {
        return static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - t).count());
    };
    // The starting value is one no real sum reaches, so the first pass counts as a change for
    // every workload.
    std::vector<std::uint64_t> last_seen(running.size(), ~std::uint64_t(0));
    std::vector<steady_clock::time_point> last_change(running.size(), started);
    unsigned long long next_progress = progress;
    for (;;) {
        Sleep(1000);
        bool all_done = true;
        for (std::size_t i = 0; i < running.size(); ++i) {
            const soak::workload& w = *running[i];
            // Both counters only go up, so their sum changes whenever either does. Operations show
            // progress inside a long round, rounds show it for work that is counted only at the
            // round's end.
            const std::uint64_t seen = w.ops.load() + w.rounds.load();
            if (seen != last_seen[i] || w.done.load()) {
                last_change[i] = steady_clock::now();
            }
            last_seen[i] = seen;
            if (seconds_since(last_change[i]) >= stall_seconds) {
                soak::fail(w, stalled.c_str());
            }
            all_done = all_done && w.done.load();
        }
        const unsigned long long elapsed = seconds_since(started);
        if (elapsed >= seconds) {
            // The done flags were read before this store, so the loop takes at least one more
            // pass. The stall check goes on during those passes, which covers a last round that
            // hangs; a bare join would wait on it for ever.
            stopping.store(true);
            if (all_done) {
                break;
            }
        }
        if (elapsed >= next_progress) {
            std::printf("soak: %llu s: %s\n", elapsed, figures(running).c_str());
            std::fflush(stdout);
            // Moves to the next multiple after the time reached: with progress 5 and 12 s elapsed,
            // (12 / 5 + 1) * 5 = 15. Marks missed during a slow pass are skipped, not printed in a
            // burst.
            next_progress = (elapsed / progress + 1) * progress;
        }
    }
    for (std::thread& d : drivers) {
        d.join();
    }
    const double took = std::chrono::duration<double>(steady_clock::now() - started).count();
    std::printf("soak: PASS after %.1f s (%llu s asked), seed %llu: %s\n", took, seconds, seed,
                figures(running).c_str());
    return 0;
}

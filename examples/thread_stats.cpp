// Per-thread statistics in a typed thread-specific slot. Each worker keeps its
// own counters in the slot, reached from deep inside the counting code
// without being passed down; when the worker ends, the slot's cleanup reports
// the counters and deletes them. Each worker also registers an exit hook.
// Meanwhile the main thread counts every worker's share through the same
// slot, with its own object, to check the workers' reports.
#include "common.hpp"

#include <torqa/exit_hooks.hpp>
#include <torqa/thread.hpp>
#include <torqa/tss.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int workers = 4;
constexpr int rounds = 50;

const char* const corpus[] = {
    "the quick brown fox jumps over the lazy dog",
    "threads end and their storage is cleaned up",
    "every slot holds one value per thread",
    "a cleanup runs on the thread that ends",
    "exit hooks run newest first",
    "counters live where the thread can reach them",
    "no lock is needed for what only one thread touches",
};
constexpr int sentences = sizeof(corpus) / sizeof(corpus[0]);

struct word_stats {
    int owner; // the worker whose share these are
    std::uint32_t words;
    std::uint32_t letters;
    std::uint32_t longest;
};

// Written by each worker's cleanup on the ending worker, read by main after
// joining it.
struct report {
    int cleanups;
    word_stats stats;
};
report reports[workers];

void report_and_delete(word_stats* stats)
{
    report& r = reports[stats->owner];
    ++r.cleanups;
    r.stats = *stats;
    delete stats;
}

torqa::thread_slot<word_stats, &report_and_delete> current_stats;

std::atomic<int> exit_hooks_run{0};

void note_worker_exit()
{
    ++exit_hooks_run;
}

// Counts into the calling thread's own statistics.
void note_word(std::uint32_t length)
{
    word_stats& stats = *current_stats;
    ++stats.words;
    stats.letters += length;
    if (length > stats.longest) {
        stats.longest = length;
    }
}

void count_words(const char* text)
{
    std::uint32_t length = 0;
    for (const char* c = text;; ++c) {
        if (*c != ' ' && *c != '\0') {
            ++length;
            continue;
        }
        if (length > 0) {
            note_word(length);
        }
        length = 0;
        if (*c == '\0') {
            return;
        }
    }
}

// Worker `owner`'s share: every workers-th sentence from its own, `rounds`
// times over.
void count_share(int owner)
{
    for (int round = 0; round < rounds; ++round) {
        for (int s = owner; s < sentences; s += workers) {
            count_words(corpus[s]);
        }
    }
}

struct worker {
    int index;
    bool* hook_registered;

    void operator()() const
    {
        *hook_registered = on_thread_exit(&note_worker_exit) == 0;
        current_stats.reset(new word_stats{index, 0, 0, 0});
        count_share(index);
    }
};

} // namespace

int main()
{
    example::verdict verdict("thread_stats");
    std::printf("thread_stats: %d workers count words, each into its own statistics in a thread slot\n", workers);

    bool hook_registered[workers] = {};
    std::vector<std::unique_ptr<torqa::thread>> threads;
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back(new torqa::thread(worker{i, &hook_registered[i]}));
    }

    // The same slot on this thread holds this thread's object, untouched by
    // the workers.
    std::vector<word_stats> expected;
    for (int i = 0; i < workers; ++i) {
        current_stats.reset(new word_stats{i, 0, 0, 0});
        count_share(i);
        const std::unique_ptr<word_stats> mine(current_stats.release());
        expected.push_back(*mine);
    }

    bool cleaned_once = true;
    bool reports_match = true;
    for (int i = 0; i < workers; ++i) {
        threads[i]->join();
        const report& r = reports[i];
        std::printf("thread_stats: worker %d ended; its cleanup reported %u words, %u letters, longest word %u\n", i,
                    unsigned(r.stats.words), unsigned(r.stats.letters), unsigned(r.stats.longest));
        cleaned_once = cleaned_once && r.cleanups == 1;
        reports_match = reports_match && r.stats.words == expected[i].words && r.stats.letters == expected[i].letters &&
                        r.stats.longest == expected[i].longest;
    }
    std::printf("thread_stats: exit hooks ran %d times\n", exit_hooks_run.load());

    bool hooks = true;
    for (bool registered : hook_registered) {
        hooks = hooks && registered;
    }
    verdict.check(cleaned_once, "each worker's statistics were cleaned up exactly once, by the time it was joined");
    verdict.check(reports_match, "each report equals the main thread's count of that worker's share");
    verdict.check(hooks, "every worker registered its exit hook");
    verdict.check(exit_hooks_run.load() == workers, "the exit hook ran once for each worker");
    return verdict.exit_code();
}

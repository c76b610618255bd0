// A parallel log indexer. Workers start together on a latch, read their
// share of the log with at most two reading at once (a semaphore), and
// give each word an id in a shared dictionary: most words are there
// already, so lookups share a reader-writer mutex and only a new word takes
// it exclusively. A barrier ends each of two passes, and its completion
// function, run once per pass before any worker goes on, adds the workers'
// tallies into the totals.
#include "common.hpp"

#include <torqa/barrier.hpp>
#include <torqa/latch.hpp>
#include <torqa/semaphore.hpp>
#include <torqa/shared_mutex.hpp>
#include <torqa/thread.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class dictionary {
public:
    // The word's id, made on its first sight.
    int id_of(const std::string& word)
    {
        {
            const torqa::shared_mutex::shared_holder reading(m_mutex);
            const auto found = m_ids.find(word);
            if (found != m_ids.end()) {
                return found->second;
            }
        }
        const torqa::shared_mutex::holder writing(m_mutex);
        // Another worker may have added it since the look-up.
        return m_ids.emplace(word, int(m_ids.size())).first->second;
    }

    std::size_t size()
    {
        const torqa::shared_mutex::shared_holder reading(m_mutex);
        return m_ids.size();
    }

private:
    torqa::shared_mutex m_mutex;
    std::map<std::string, int> m_ids;
};

std::vector<std::string> make_log(int lines)
{
    const char* const users[] = {"ann", "bob", "cyd", "dee", "eve"};
    const char* const actions[] = {"login", "logout", "upload", "download"};
    const char* const results[] = {"ok", "denied", "timeout"};
    std::vector<std::string> log;
    for (int i = 0; i < lines; ++i) {
        log.push_back(std::string(users[i % 5]) + " " + actions[(i / 5) % 4] + " " + results[(i / 3) % 3] + " file" +
                      std::to_string(i % 17));
    }
    return log;
}

// The words of `line`, counted per word id.
void index_line(const std::string& line, dictionary& words, std::map<int, int>& tally)
{
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        ++tally[words.id_of(word)];
    }
}

} // namespace

int main()
{
    example::verdict verdict("log_indexer");
    const int workers = 4;
    const std::vector<std::string> log = make_log(400);

    dictionary words;
    torqa::latch start(1);
    torqa::counting_semaphore<2> reading_slots(2);
    std::atomic<int> reading{0};
    std::atomic<int> most_reading{0};
    std::vector<std::map<int, int>> tallies(workers);
    std::map<int, int> totals;
    int passes_merged = 0;
    const auto merge = [&]() noexcept {
        for (std::map<int, int>& tally : tallies) {
            for (const auto& [id, count] : tally) {
                totals[id] += count;
            }
            tally.clear();
        }
        ++passes_merged;
    };
    torqa::barrier<decltype(merge)> pass_done(workers, merge);

    std::vector<std::unique_ptr<torqa::thread>> threads;
    for (int w = 0; w < workers; ++w) {
        threads.push_back(std::make_unique<torqa::thread>([&, w] {
            start.wait();
            for (int pass = 0; pass < 2; ++pass) {
                reading_slots.acquire();
                const int now = reading.fetch_add(1) + 1;
                for (int seen = most_reading.load(); now > seen && !most_reading.compare_exchange_weak(seen, now);) {
                }
                for (std::size_t i = std::size_t(w); i < log.size(); i += workers) {
                    index_line(log[i], words, tallies[std::size_t(w)]);
                }
                reading.fetch_sub(1);
                reading_slots.release();
                pass_done.arrive_and_wait();
            }
        }));
    }
    start.count_down();
    for (auto& t : threads) {
        t->join();
    }

    dictionary serial;
    std::map<int, int> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& line : log) {
            index_line(line, serial, expected);
        }
    }
    const auto sum = [](const std::map<int, int>& tally) {
        int words_counted = 0;
        for (const auto& entry : tally) {
            words_counted += entry.second;
        }
        return words_counted;
    };
    const int total_words = sum(totals);
    std::printf("log_indexer: %zu distinct words, %d counted in %d passes, at most %d reading at once\n", words.size(),
                total_words, passes_merged, most_reading.load());
    verdict.check(words.size() == serial.size(), "every distinct word has one id");
    verdict.check(total_words == sum(expected), "every word of both passes is counted");
    verdict.check(passes_merged == 2, "the completion merged each pass once");
    verdict.check(most_reading.load() <= 2, "at most two workers read at once");
    return verdict.exit_code();
}

// jthread: one thread started and joined, with its stop source made and the
// token handed to the callable, against torqa::thread and std::thread.
#include "cases.hpp"

#include <torqa/jthread.hpp>
#include <torqa/thread.hpp>

#include <thread>

namespace torqa_bench {

namespace {

void start_and_join()
{
    torqa::jthread t([](const torqa::stop_token& token) { keep(token.stop_possible()); });
    t.join();
}

} // namespace

void add_jthread_cases(std::vector<bench_case>& cases)
{
    cases.push_back({"Threads",
                     "jthread: start and join",
                     {"torqa::jthread", loop(start_and_join)},
                     {{"torqa::thread", loop([] {
                           torqa::thread t([] {});
                           t.join();
                       })},
                      {"std::thread", loop([] { std::thread([] {}).join(); })}}});
}

} // namespace torqa_bench

// torqa's benchmark: every case side by side with the OS primitive it is built
// on and with the peers, then the calls torqa.dll makes per operation.
//
//   torqa_bench [--quick] [--out FOLDER] [--only TEXT]
//
// Prints the tables (markdown) and writes them with the chart's data into
// FOLDER (default: bench-results in the working folder).
#include "cases.hpp"
#include "report.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

namespace {

struct options {
    bool quick = false;
    std::string folder = "bench-results";
    std::string only;
};

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            o.quick = true;
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            o.folder = argv[++i];
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            o.only = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace torqa_bench;
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: torqa_bench [--quick] [--out FOLDER] [--only TEXT]\n");
        return 2;
    }
    try {
        const double started = seconds_now();
        settings s;
        if (o.quick) {
            s.quick = true;
            s.sample_seconds = 0.0005;
            s.rounds = 3;
            s.event_rounds = 3;
        }
        std::vector<bench_case> cases;
        add_mutex_cases(cases);
        add_contention_cases(cases);
        add_condition_cases(cases);
        add_thread_cases(cases);
        add_once_cases(cases);
        add_tss_cases(cases);
        add_lateness_cases(cases);
        add_chrono_cases(cases);
        add_multilock_cases(cases);
        add_std_cases(cases);
        add_jthread_cases(cases);
        add_sync_cases(cases);
        add_channel_cases(cases);
        add_task_cases(cases, o.quick);
        std::vector<count_case> counts;
        add_mutex_counts(counts);
        add_condition_counts(counts);
        add_thread_counts(counts);
        add_once_counts(counts);
        add_tss_counts(counts);
        add_sync_counts(counts);
        add_channel_counts(counts);
        add_task_counts(counts);

        std::vector<measured_case> measured;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const bench_case& c = cases[i];
            if (!o.only.empty() && c.name.find(o.only) == std::string::npos) {
                continue;
            }
            std::fprintf(stderr, "[%u/%u] %s\n", unsigned(i + 1), unsigned(cases.size()), c.name.c_str());
            measured.push_back(measure(c, s));
        }
        std::vector<count_case> chosen;
        for (const count_case& c : counts) {
            if (o.only.empty() || c.name.find(o.only) != std::string::npos) {
                chosen.push_back(c);
            }
        }
        std::fprintf(stderr, "counting torqa.dll's calls per operation\n");
        const std::vector<counted_case> counted = count_kernel_calls(chosen);

        run_info info;
        info.machine = describe_machine(o.quick);
        info.seconds = seconds_now() - started;
        const std::string document = markdown(measured, counted, info);
        CreateDirectoryA(o.folder.c_str(), nullptr);
        write_results(o.folder, document, measured);
        std::cout << document << std::flush;
        std::fprintf(stderr, "results written to %s\n", o.folder.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torqa_bench: %s\n", e.what());
        return 1;
    }
}

// The benchmark's harness: a case times torqa's operation and its peers'
// side by side. Every contender runs a calibrated batch per sample, the
// samples of one case are taken in rounds that visit every contender in
// turn (rotating who goes first), and each peer's ratio is the median of the
// per-round ratios, so drift of the shared machine cancels in it.
#ifndef TORQA_BENCH_HARNESS_HPP
#define TORQA_BENCH_HARNESS_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torqa_bench {

// Seconds on the performance counter.
double seconds_now();

// Runs n operations and returns the seconds they took. A sampler may set up
// and tear down around the operations it times (threads, objects).
using sampler = std::function<double(std::uint32_t n)>;

// Times n calls of `op` in a plain loop.
template <class Op> sampler loop(Op op)
{
    return [op](std::uint32_t n) mutable {
        const double start = seconds_now();
        for (std::uint32_t i = 0; i < n; ++i) {
            op();
        }
        return seconds_now() - start;
    };
}

struct contender {
    contender(std::string name_, sampler run_ = {}, double target_ = 0, std::string target_note_ = {})
        : name(std::move(name_))
        , run(std::move(run_))
        , target(target_)
        , target_note(std::move(target_note_))
    {
    }
    std::string name;
    sampler run; // empty: not measured in this build
    // For a peer: the largest torqa/peer ratio the library aims at, 0 for none.
    double target = 0;
    std::string target_note;
};

struct bench_case {
    bench_case(std::string section_, std::string name_, contender torqa_, std::vector<contender> peers_)
        : section(std::move(section_))
        , name(std::move(name_))
        , torqa(std::move(torqa_))
        , peers(std::move(peers_))
    {
    }
    std::string section;
    std::string name;
    contender torqa;
    std::vector<contender> peers;
    // false: every sample is one self-timed event (n = 1), as for the
    // lateness of a timed wait; the sampler then returns that figure.
    bool calibrated = true;
    // Cases that feed a chart: its name and this case's abscissa.
    std::string chart;
    double chart_x = 0;
    // Rounds of an uncalibrated case, at most the settings' event_rounds;
    // 0 for event_rounds.
    unsigned rounds = 0;
    // Operations in one unit of a sampler's n (a burst of posts, say); the
    // times reported are per operation. A sampler returns the whole time of
    // its n units, so calibration sees what a sample really costs.
    unsigned per_unit = 1;
};

struct settings {
    bool quick = false;
    double sample_seconds = 0.015; // aimed duration of one calibrated sample
    unsigned rounds = 41;          // samples per contender and case
    unsigned event_rounds = 200;   // samples per contender of an uncalibrated case, at most
};

// Order statistics of one series of samples.
struct summary {
    double median = 0;
    double p25 = 0;
    double p75 = 0;
    double p99 = 0;
    std::size_t count = 0;
};

// Quantile q in [0, 1] by linear interpolation between order statistics.
double quantile(std::vector<double> values, double q);
summary summarise(const std::vector<double>& values);

struct measured_case {
    explicit measured_case(bench_case what_)
        : what(std::move(what_))
    {
    }
    bench_case what;
    summary torqa;               // count 0 when torqa was not measured
    std::vector<summary> peers;  // seconds per operation
    std::vector<summary> ratios; // torqa / peer, paired per round; count 0 without torqa
};

measured_case measure(const bench_case& c, const settings& s);

// "12.3 ns", "45.6 us", "7.89 ms".
std::string format_seconds(double seconds);

} // namespace torqa_bench

#endif

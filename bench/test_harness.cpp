// The harness's own figures: quantiles, and ratios that stay true while the
// machine drifts during a case.
#include "harness.hpp"

#include <gtest/gtest.h>

namespace {

using torqa_bench::bench_case;
using torqa_bench::contender;
using torqa_bench::measure;
using torqa_bench::quantile;
using torqa_bench::sampler;

TEST(bench_harness, quantiles_interpolate_between_order_statistics)
{
    const std::vector<double> values{4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(quantile(values, 0), 1);
    EXPECT_DOUBLE_EQ(quantile(values, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(quantile(values, 0.5), 2.5);
    EXPECT_DOUBLE_EQ(quantile(values, 1), 4);
    EXPECT_DOUBLE_EQ(quantile({7}, 0.99), 7);
    EXPECT_DOUBLE_EQ(quantile({}, 0.5), 0);
}

// A machine that gets 4% slower with every sample taken on it, whoever
// takes it: over a case it slows down by a factor of hundreds.
struct drifting_machine {
    double slowness = 1;
    sampler contender_costing(double seconds_per_operation)
    {
        return [this, seconds_per_operation](std::uint32_t n) {
            slowness *= 1.04;
            return n * seconds_per_operation * slowness;
        };
    }
};

TEST(bench_harness, a_ratio_measured_in_interleaved_rounds_survives_drift)
{
    drifting_machine machine;
    bench_case c("drift", "two per one", contender("torqa", machine.contender_costing(2e-6)),
                 {contender("peer", machine.contender_costing(1e-6)), contender("not built")});
    torqa_bench::settings s;
    s.sample_seconds = 1e-3;
    s.rounds = 41;
    const torqa_bench::measured_case m = measure(c, s);

    ASSERT_EQ(m.ratios.size(), 2u);
    EXPECT_EQ(m.ratios[0].count, 41u);
    // Taken one after the other, the two series would be a factor of about
    // 1.04^41 apart; in rounds, only one step of drift separates the two
    // sides of each ratio.
    EXPECT_GT(m.ratios[0].median, 2 / 1.05);
    EXPECT_LT(m.ratios[0].median, 2 * 1.05);
    EXPECT_EQ(m.peers[1].count, 0u);
    EXPECT_EQ(m.ratios[1].count, 0u);
}

// A contender whose n units cost `seconds_per_unit` each, noting every n it
// is asked for.
contender recording(std::vector<std::uint32_t>& batches, double seconds_per_unit)
{
    return contender("torqa", [&batches, seconds_per_unit](std::uint32_t n) {
        batches.push_back(n);
        return n * seconds_per_unit;
    });
}

TEST(bench_harness, an_event_case_takes_single_samples_up_to_the_round_limit)
{
    std::vector<std::uint32_t> batches;
    bench_case c("events", "one at a time", recording(batches, 0.5), {});
    c.calibrated = false;
    c.rounds = 500;
    torqa_bench::settings s;
    s.event_rounds = 7;
    const torqa_bench::measured_case m = measure(c, s);

    EXPECT_EQ(m.torqa.count, 7u);
    EXPECT_DOUBLE_EQ(m.torqa.median, 0.5);
    EXPECT_EQ(batches, std::vector<std::uint32_t>(8, 1u)); // a warm-up and seven samples
}

// A sampler whose unit is a burst of 20,000 operations of 1 us each: one
// unit already lasts longer than a sample, so calibration asks for one, and
// the figure is per operation.
TEST(bench_harness, a_burst_sampler_is_calibrated_on_its_whole_time_and_reported_per_operation)
{
    std::vector<std::uint32_t> batches;
    bench_case c("bursts", "20,000 at a time", recording(batches, 20000 * 1e-6), {});
    c.per_unit = 20000;
    torqa_bench::settings s;
    s.sample_seconds = 0.015;
    s.rounds = 5;
    const torqa_bench::measured_case m = measure(c, s);

    EXPECT_EQ(batches, std::vector<std::uint32_t>(7, 1u)); // calibration, a warm-up and five samples
    EXPECT_DOUBLE_EQ(m.torqa.median, 1e-6);
}

} // namespace

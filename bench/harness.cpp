#include "harness.hpp"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torqa_bench {
namespace {

double counter_period()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1.0 / double(frequency.QuadPart);
}

// The batch size that makes one sample last about `seconds`.
std::uint32_t calibrate(const sampler& run, double seconds)
{
    const std::uint32_t limit = 1u << 28;
    std::uint32_t n = 1;
    for (;;) {
        const double t = run(n);
        if (t >= seconds / 4 || n >= limit) {
            const double scaled = t > 0 ? double(n) * seconds / t : double(limit);
            return std::uint32_t(std::clamp(scaled, 1.0, double(limit)));
        }
        const double grow = t > 0 ? std::clamp(seconds / 4 / t * 1.5, 2.0, 64.0) : 64.0;
        n = std::uint32_t(std::min(double(limit), double(n) * grow));
    }
}

} // namespace

double seconds_now()
{
    static const double period = counter_period();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * period;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double position = q * double(values.size() - 1);
    const std::size_t below = std::size_t(std::floor(position));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double fraction = position - double(below);
    return values[below] + (values[above] - values[below]) * fraction;
}

summary summarise(const std::vector<double>& values)
{
    summary s;
    s.count = values.size();
    s.median = quantile(values, 0.5);
    s.p25 = quantile(values, 0.25);
    s.p75 = quantile(values, 0.75);
    s.p99 = quantile(values, 0.99);
    return s;
}

measured_case measure(const bench_case& c, const settings& s)
{
    std::vector<const contender*> all;
    if (c.torqa.run) {
        all.push_back(&c.torqa);
    }
    for (const contender& p : c.peers) {
        if (p.run) {
            all.push_back(&p);
        }
    }
    std::vector<std::uint32_t> batch(all.size(), 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (c.calibrated) {
            batch[i] = calibrate(all[i]->run, s.sample_seconds);
        }
        all[i]->run(batch[i]); // warm-up
    }
    const unsigned rounds =
        c.calibrated ? s.rounds : std::min(c.rounds != 0 ? c.rounds : s.event_rounds, s.event_rounds);
    std::vector<std::vector<double>> samples(all.size());
    for (unsigned r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            const std::size_t i = (r + k) % all.size();
            samples[i].push_back(all[i]->run(batch[i]) / (double(batch[i]) * c.per_unit));
        }
    }

    measured_case m(c);
    std::size_t next = 0;
    if (c.torqa.run) {
        m.torqa = summarise(samples[next++]);
    }
    for (const contender& p : c.peers) {
        if (!p.run) {
            m.peers.emplace_back();
            m.ratios.emplace_back();
            continue;
        }
        const std::vector<double>& own = samples[next++];
        m.peers.push_back(summarise(own));
        std::vector<double> ratios;
        if (c.torqa.run) {
            for (std::size_t r = 0; r < own.size(); ++r) {
                if (own[r] > 0) {
                    ratios.push_back(samples[0][r] / own[r]);
                }
            }
        }
        m.ratios.push_back(summarise(ratios));
    }
    return m;
}

std::string format_seconds(double seconds)
{
    char text[32];
    const double magnitude = std::fabs(seconds);
    if (magnitude < 1e-6) {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    } else if (magnitude < 1e-3) {
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    }
    return text;
}

} // namespace torqa_bench

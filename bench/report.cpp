/*
 * Turns measured and counted cases into a markdown document and into data files for gnuplot.
 * markdown() passes one string stream through the comparison, lateness and kernel-call tables in
 * turn; write_results() takes the finished text and derives the chart series from the cases again.
 * A case's chart name decides where it goes: "lateness" cases have a table of their own, and
 * "contention" and "lateness" cases also feed the chart. A summary with a count of zero stands for
 * a contender without samples, so several places test the count before they use the figures.
 */
#include "report.hpp"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace torqa_bench {
namespace {

std::string fixed(double value, int decimals)
{
    // Room for 31 characters: snprintf cuts a longer number short instead of writing past the end.
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio_text(double r)
{
    // Keeps about three significant digits: 0.874 gives 0.87, 12.34 gives 12.3 and 123.4 gives
    // 123.
    return fixed(r, r >= 100 ? 0 : r >= 10 ? 1 : 2);
}

std::string spread(const summary& s)
{
    // The median is the divisor below, so a zero median yields no spread text.
    if (s.median == 0) {
        return {};
    }
    // The factor 50 is half of 100 percent: quartiles 9 and 12 around a median of 10 give ±15.0%.
    return " ±" + fixed(50 * (s.p75 - s.p25) / s.median, 1) + "%";
}

std::string verdict(const contender& peer, const summary& ratio)
{
    // A target of zero means that none is set, and the table cell stays empty.
    if (peer.target == 0) {
        return {};
    }
    std::string text = "≤ " + fixed(peer.target, 2) + " (" + peer.target_note + "): ";
    if (ratio.count == 0) {
        return text + "not measured";
    }
    if (ratio.median <= peer.target) {
        return text + "met";
    }
    // The median has missed the target here, so the lower quartile decides. With a target of 1.00
    // and a median of 1.05, a p25 of 0.98 is "within the spread" and a p25 of 1.02 is "missed".
    return text + (ratio.p25 <= peer.target ? "within the spread" : "missed");
}

std::string registry_text(const char* key, const char* value)
{
    char text[256] = {};
    // The last byte is withheld from the call and stays zero, so the text is terminated however
    // much is written.
    DWORD size = sizeof text - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return "unknown processor";
    }
    std::string s(text);
    const auto first = s.find_first_not_of(' ');
    // Drops leading spaces. An empty or all-space text has no first character to start from and is
    // returned unchanged.
    return first == std::string::npos ? s : s.substr(first);
}

std::string wine_version()
{
    using version_fn = const char*(__cdecl*)();
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the
    // function tells the two apart.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto fn =
        ntdll != nullptr
            ? reinterpret_cast<version_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
            : nullptr;
    return fn != nullptr ? std::string("Wine ") + fn() : "Windows";
}

// torqa's time, and beside it the kernel-object calls per operation where
// the same operation was counted.
std::string torqa_cell(const measured_case& m, const std::vector<counted_case>& counts)
{
    if (m.torqa.count == 0) {
        return "not built";
    }
    std::string cell = format_seconds(m.torqa.median) + spread(m.torqa);
    for (const counted_case& c : counts) {
        if (c.name == m.what.name) {
            const std::string calls = fixed(c.kernel_per_operation, 0);
            // Compares the rounded text, so that the noun agrees with the number printed: 0.9
            // calls is shown as "1 kernel call".
            cell += "; " + calls + (calls == "1" ? " kernel call" : " kernel calls");
        }
    }
    return cell;
}

void main_table(std::ostringstream& out, const std::vector<measured_case>& cases,
                const std::vector<counted_case>& counts)
{
    std::string section;
    for (const measured_case& m : cases) {
        if (m.what.chart == "lateness") {
            continue;
        }
        // A heading and a new table start whenever the section changes, so the cases of one
        // section must stand next to each other in the list.
        if (m.what.section != section) {
            section = m.what.section;
            out << "\n#### " << section << "\n\n"
                << "| Case | torqa | Peer | Peer's time | torqa / peer | Target |\n"
                << "|---|---|---|---|---|---|\n";
        }
        const std::string own = torqa_cell(m, counts);
        // peers, m.peers and m.ratios run in parallel by index. Each peer gets a row, and the
        // first row alone carries the case name and torqa's cell.
        for (std::size_t i = 0; i < m.what.peers.size(); ++i) {
            const contender& peer = m.what.peers[i];
            const summary& r = m.ratios[i];
            out << "| " << (i == 0 ? m.what.name : "") << " | " << (i == 0 ? own : "") << " | " << peer.name << " | "
                << format_seconds(m.peers[i].median) << spread(m.peers[i]) << " | "
                << (r.count != 0 ? ratio_text(r.median) + " (" + ratio_text(r.p25) + "–" + ratio_text(r.p75) + ")"
                                 : "–")
                << " | " << verdict(peer, r) << " |\n";
        }
    }
}

void lateness_table(std::ostringstream& out, const std::vector<measured_case>& cases)
{
    out << "\n#### Lateness of timed waits past their deadline\n\n"
        << "| Wait | Contender | Median lateness | 99th percentile | Samples |\n"
        << "|---|---|---|---|---|\n";
    for (const measured_case& m : cases) {
        if (m.what.chart != "lateness") {
            continue;
        }
        // A contender without samples keeps its row, marked "not built", with the percentile left
        // blank.
        auto line = [&](const std::string& name, const summary& s, bool first) {
            out << "| " << (first ? m.what.name : "") << " | " << name << " | "
                << (s.count != 0 ? format_seconds(s.median) : "not built") << " | "
                << (s.count != 0 ? format_seconds(s.p99) : "") << " | " << s.count << " |\n";
        };
        line(m.what.torqa.name, m.torqa, true);
        for (std::size_t i = 0; i < m.what.peers.size(); ++i) {
            line(m.what.peers[i].name, m.peers[i], false);
        }
    }
}

std::string design_text(const counted_case& c)
{
    // A negative upper bound means that the design sets no maximum.
    if (c.design_high < 0) {
        return "at least " + fixed(c.design_low, 0);
    }
    return c.design_low == c.design_high ? fixed(c.design_low, 0)
                                         : fixed(c.design_low, 0) + " to " + fixed(c.design_high, 0);
}

void kernel_call_table(std::ostringstream& out, const std::vector<counted_case>& counts)
{
    out << "\n#### Calls that torqa.dll makes per operation (counted through its import table)\n\n"
        << "| Operation | Kernel-object calls | By the design's steps | Every counted import |\n"
        << "|---|---|---|---|\n";
    for (const counted_case& c : counts) {
        std::string imports;
        for (const auto& [name, per] : c.per_operation) {
            // Averages within 0.005 of a whole number are printed without decimals: 2.004 becomes
            // 2, while 1.5 becomes 1.50.
            const bool whole = std::fabs(per - std::round(per)) < 0.005;
            imports += (imports.empty() ? "" : ", ") + name + " " + fixed(per, whole ? 0 : 2);
        }
        // Allows for a few stray calls averaged over many operations: against a design of exactly
        // 2, a count of 2.004 is "as designed" and 2.01 is "more than the steps make".
        const double tolerance = 0.005;
        const bool above = c.design_high >= 0 && c.kernel_per_operation > c.design_high + tolerance;
        std::string check = above                                               ? "more than the steps make"
                            : c.kernel_per_operation < c.design_low - tolerance ? "fewer than the steps make"
                                                                                : "as designed";
        out << "| " << c.name << " | " << fixed(c.kernel_per_operation, 2) << " | " << design_text(c) << ": " << check
            << " | " << (imports.empty() ? "none" : imports) << " |\n";
    }
}

// One block per series, for gnuplot's index; the names go to a gnuplot
// array so that the chart can title each block.
void write_series(std::ofstream& data, std::ofstream& names, const std::string& array,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& series)
{
    // A gnuplot array needs at least one element, so an empty series list is written with size 1
    // and one empty string.
    names << "array " << array << "[" << std::max<std::size_t>(series.size(), 1) << "] = [";
    for (std::size_t i = 0; i < series.size(); ++i) {
        names << (i == 0 ? "" : ", ") << '"' << series[i].first << '"';
        for (const std::string& row : series[i].second) {
            data << row << '\n';
        }
        // Two blank lines end a block for gnuplot's index. They are written for a series without
        // rows too, which keeps block numbers in step with the names array.
        data << "\n\n";
    }
    names << (series.empty() ? "\"\"" : "") << "]\n";
}

// The Windows target the benchmark (and so the torqa.dll it loads) was built for.
const char* target_name()
{
    return sizeof(void*) == 8 ? "x86_64 (64-bit)" : "i686 (32-bit)";
}

std::ofstream open_file(const std::string& path)
{
    // Binary mode keeps Windows from turning each newline into a carriage return and newline.
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return out;
}

} // namespace

std::string describe_machine(bool quick)
{
    SYSTEM_INFO system;
    // The native variant describes the real machine even when a 32-bit build runs on 64-bit
    // Windows.
    GetNativeSystemInfo(&system);
    SYSTEMTIME now;
    // GetSystemTime returns UTC, which the label in the format below relies on.
    GetSystemTime(&now);
    char date[32];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u %02u:%02u UTC", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute);
#ifdef NDEBUG
    const char* const build = "release build";
#else
    const char* const build = "debug build";
#endif
    return registry_text("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString") + ", " +
           std::to_string(system.dwNumberOfProcessors) + " logical processors, " + wine_version() + ", " +
           target_name() + ", GCC " + __VERSION__ + ", " + build + ", " + (quick ? "quick mode" : "full mode") + ", " +
           date;
}

std::string markdown(const std::vector<measured_case>& cases, const std::vector<counted_case>& counts,
                     const run_info& info)
{
    std::ostringstream out;
    out << "### Results of one run, " << target_name() << "\n\n"
        << "Measured on: " << info.machine << "; the run took " << fixed(info.seconds, 0) << " s.\n\n"
        << "Times are medians per operation, ± half the interquartile range. A ratio is the median of the\n"
        << "ratios of samples taken in the same round (p25–p75 in brackets); below 1 torqa is faster.\n";
    main_table(out, cases, counts);
    lateness_table(out, cases);
    kernel_call_table(out, counts);
    return out.str();
}

void write_results(const std::string& folder, const std::string& document, const std::vector<measured_case>& cases)
{
    // The temporary stream is closed at the end of this statement, before the data files are
    // opened.
    open_file(folder + "/bench.md") << document;

    std::vector<std::pair<std::string, std::vector<std::string>>> contention;
    // Keyed by chart_x, so the spans come out in ascending order whatever the order of the cases.
    std::map<double, std::vector<std::string>> lateness;
    // Finds a series by name or appends it, so series keep the order of first appearance.
    // Appending may move the vector's elements, so use the returned reference before the next
    // call.
    auto series = [&](const std::string& name) -> std::vector<std::string>& {
        for (auto& s : contention) {
            if (s.first == name) {
                return s.second;
            }
        }
        contention.push_back({name, {}});
        return contention.back().second;
    };
    for (const measured_case& m : cases) {
        std::vector<std::pair<const contender*, const summary*>> all;
        // Contenders without samples are left out, so that they do not appear in the chart as zero
        // times.
        if (m.torqa.count != 0) {
            all.push_back({&m.what.torqa, &m.torqa});
        }
        for (std::size_t i = 0; i < m.what.peers.size(); ++i) {
            if (m.peers[i].count != 0) {
                all.push_back({&m.what.peers[i], &m.peers[i]});
            }
        }
        for (const auto& [who, s] : all) {
            if (m.what.chart == "contention") {
                // One row is chart_x and the median in nanoseconds: 2.5e-7 s at 4 becomes "4
                // 250.00".
                series(who->name).push_back(fixed(m.what.chart_x, 0) + " " + fixed(s->median * 1e9, 2));
            } else if (m.what.chart == "lateness") {
                // Cuts the name at its last comma: "sleep, 10 ms" gives "sleep". A name without a
                // comma is kept whole.
                const std::string kind = m.what.name.substr(0, m.what.name.rfind(','));
                auto& rows = lateness[m.what.chart_x];
                // The columns are the row's position within its span from 0, a quoted label, and
                // the median and 99th percentile in milliseconds. The label is quoted because it
                // contains spaces.
                rows.push_back(std::to_string(rows.size()) + " \"" + kind + ": " + who->name + "\" " +
                               fixed(s->median * 1e3, 4) + " " + fixed(s->p99 * 1e3, 4));
            }
        }
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> by_span;
    for (const auto& [ms, rows] : lateness) {
        by_span.push_back({fixed(ms, 0) + " ms", rows});
    }
    // Both write_series calls append to this one stream, so series.gp ends up with an array for
    // each data file.
    std::ofstream names = open_file(folder + "/series.gp");
    std::ofstream contention_file = open_file(folder + "/contention.dat");
    write_series(contention_file, names, "contention_names", contention);
    std::ofstream lateness_file = open_file(folder + "/lateness.dat");
    write_series(lateness_file, names, "lateness_spans", by_span);
}

} // namespace torqa_bench

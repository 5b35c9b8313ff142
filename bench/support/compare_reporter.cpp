/* compare_reporter.cpp - pairs "ours" and "peer" runs by case name. */
#include "compare_reporter.hpp"

#include <cstdio>
#include <ostream>

namespace bench {

// Passes benchmark results on to the console, counts failed runs for the exit status, and collects
// times for a closing table of peer time over our time. Results come in through ReportRuns and are
// stored by case name, while order_ remembers the order in which cases first appeared. The table
// is therefore complete only once run_benchmarks has returned. Times are turned into nanoseconds
// first, so runs in different units can be compared.
double real_time_ns(const benchmark::BenchmarkReporter::Run &run) {
    const double t = run.GetAdjustedRealTime();
    switch (run.time_unit) {
    case benchmark::kSecond:
        return t * 1e9;
    case benchmark::kMillisecond:
        return t * 1e6;
    case benchmark::kMicrosecond:
        return t * 1e3;
    case benchmark::kNanosecond:
        break;
    }
    return t;
}

void CheckedReporter::ReportRuns(const std::vector<Run> &runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
        errors_ += run.error_occurred ? 1 : 0;
}

int run_benchmarks(CheckedReporter &reporter) {
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A run in which no benchmark was executed, such as a filter that matches nothing, also counts
    // as a failure.
    return ran > 0 && reporter.errors() == 0 ? 0 : 1;
}

CompareReporter::CompareReporter(std::string ours, std::string peer)
    : ours_(std::move(ours)), peer_(std::move(peer)) {}

void CompareReporter::ReportRuns(const std::vector<Run> &runs) {
    CheckedReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        /* With repetitions, the median stands for the family; else the single run. */
        if (run.error_occurred)
            continue;
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
            continue;
        // With 5 repetitions the five single runs are skipped here and their median, a separate
        // aggregate run, is kept.
        if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
            continue;
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        // The part before the first slash is the family, the rest the case: "Hook/len60_arp" gives
        // "Hook" and "len60_arp". Both families must use the same case name to land in one row.
        const auto slash = run.run_name.function_name.find('/');
        const std::string family = run.run_name.function_name.substr(0, slash);
        const std::string kase = slash == std::string::npos
                                     ? run.run_name.args
                                     : run.run_name.function_name.substr(slash + 1);
        if (family != ours_ && family != peer_)
            continue;
        if (!cases_.count(kase))
            order_.push_back(kase);
        Times &t = cases_[kase];
        (family == ours_ ? t.ours_ns : t.peer_ns) = real_time_ns(run);
    }
}

void CompareReporter::print_comparison() {
    if (order_.empty())
        return;
    std::ostream &out = GetOutputStream();
    char line[160];
    std::snprintf(line, sizeof line, "\n%-28s %12s %12s %12s\n", "frame", (ours_ + " ns").c_str(),
                  (peer_ + " ns").c_str(), (peer_ + "/" + ours_).c_str());
    out << line;
    for (const std::string &kase : order_) {
        const Times &t = cases_[kase];
        // A time that is not above zero counts as missing, which also keeps the division below
        // away from zero.
        if (t.ours_ns <= 0 || t.peer_ns <= 0) {
            std::snprintf(line, sizeof line, "%-28s %12s\n", kase.c_str(), "(no pair)");
        } else {
            // The ratio is peer over ours: 50 ns against 200 ns prints 4.0x, so above 1 means ours
            // is faster.
            std::snprintf(line, sizeof line, "%-28s %12.2f %12.2f %11.1fx\n", kase.c_str(),
                          t.ours_ns, t.peer_ns, t.peer_ns / t.ours_ns);
        }
        out << line;
    }
}

} // namespace bench

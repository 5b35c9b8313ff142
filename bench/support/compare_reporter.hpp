/* compare_reporter.hpp - console reports of Google Benchmark that remember
 * what the plain one forgets: which runs stopped with an error (so a program
 * can fail on them), and, for pairs of benchmarks of the same run, a table
 * that sets them side by side: for each frame kind the receive hook against
 * the packet-filter peer, as the ratio of their times per frame. */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class CheckedReporter : public benchmark::ConsoleReporter {
  public:
    CheckedReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override;
    /* Runs that stopped with an error (SkipWithError). */
    int errors() const { return errors_; }

  private:
    int errors_ = 0;
};

/* After benchmark::Initialize: run what the command line selects; exit
 * status 0 if something ran and nothing stopped with an error. */
int run_benchmarks(CheckedReporter &reporter);

class CompareReporter : public CheckedReporter {
  public:
    /* Benchmarks named "<ours>/<case>" and "<peer>/<case>" are paired by case. */
    CompareReporter(std::string ours, std::string peer);

    void ReportRuns(const std::vector<Run> &runs) override;
    /* Prints the table to the output stream (cases without both runs marked). */
    void print_comparison();

  private:
    struct Times {
        double ours_ns = -1;
        double peer_ns = -1;
    };
    std::string ours_;
    std::string peer_;
    std::vector<std::string> order_;
    std::map<std::string, Times> cases_;
};

/* Time per iteration of a run in nanoseconds, whatever unit it reports in. */
double real_time_ns(const benchmark::BenchmarkReporter::Run &run);

} // namespace bench

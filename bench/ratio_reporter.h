// The benchmarks' shared closing table: each benchmark of ours against its reference run in the
// same process, as the ratio of their times (ours / reference: below 1 means ours is faster).
//
// Console output is Google Benchmark's own. For every run the reporter keeps the wall-clock and
// processor time per iteration; with --benchmark_repetitions the fastest repetition counts, since
// other load on a shared machine only ever slows a run down. Both ratios are printed: the
// processor-time one is the steadier figure on a loaded machine.
#ifndef QRX_BENCH_RATIO_REPORTER_H
#define QRX_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Timing {
    double wallSeconds = 0;  // per iteration
    double cpuSeconds = 0;   // per iteration, all threads of the process
    std::map<std::string, double> counters;  // the benchmark's own counters (rates already divided)
  };

  void ReportRuns(const std::vector<Run>& runs) override;

  // A row of the closing table: `label`, and the full names of our benchmark and its reference
  // as Google Benchmark prints them.
  void AddRatio(std::string label, std::string ours, std::string reference);
  // Prints the rows whose two benchmarks ran (a filter may have left some out) under `title`.
  void PrintRatios(const char* title) const;
  // The time kept for a benchmark, or null when it did not run.
  const Timing* Find(const std::string& name) const;
  // Every benchmark kept whose name starts with `prefix`, by name.
  std::vector<std::pair<std::string, const Timing*>> FindPrefix(const std::string& prefix) const;

 private:
  struct Row {
    std::string label;
    std::string ours;
    std::string reference;
  };
  std::map<std::string, Timing> timings_;
  std::vector<Row> rows_;
};

#endif  // QRX_BENCH_RATIO_REPORTER_H

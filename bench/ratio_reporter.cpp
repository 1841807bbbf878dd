/*
 * Collects per-iteration timings while Google Benchmark runs, then pairs them by name into the
 * closing ratio table. Rows hold only names until printing, so they can be added before the run,
 * but printing must come after it.
 */
#include "ratio_reporter.h"

#include <cstdio>
#include <utility>

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
    const double n = static_cast<double>(run.iterations);
    Timing t{run.real_accumulated_time / n, run.cpu_accumulated_time / n, {}};
    for (const auto& [name, counter] : run.counters) t.counters[name] = counter.value;
    const auto [it, inserted] = timings_.emplace(run.benchmark_name(), t);
    // The whole record is replaced, so processor time and counters come from the repetition with
    // the lowest wall time: runs of 2.0, 1.8 and 1.9 ms keep the 1.8 ms one.
    if (!inserted && t.wallSeconds < it->second.wallSeconds) it->second = t;
  }
}

void RatioReporter::AddRatio(std::string label, std::string ours, std::string reference) {
  rows_.push_back(Row{std::move(label), std::move(ours), std::move(reference)});
}

const RatioReporter::Timing* RatioReporter::Find(const std::string& name) const {
  const auto it = timings_.find(name);
  return it == timings_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, const RatioReporter::Timing*>> RatioReporter::FindPrefix(
    const std::string& prefix) const {
  std::vector<std::pair<std::string, const Timing*>> found;
  // The map is sorted, so names sharing the prefix are adjacent: the scan starts at the first
  // candidate and stops at the first mismatch.
  for (auto it = timings_.lower_bound(prefix); it != timings_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    found.emplace_back(it->first, &it->second);
  }
  return found;
}

void RatioReporter::PrintRatios(const char* title) const {
  std::printf("\n%-44s %12s %12s %10s %10s\n", title, "ours ms", "ref ms", "wall o/r", "cpu o/r");
  for (const Row& row : rows_) {
    const Timing* ours = Find(row.ours);
    const Timing* ref = Find(row.reference);
    if (ours == nullptr || ref == nullptr) continue;
    std::printf("%-44s %12.3f %12.3f %10.3f %10.3f\n", row.label.c_str(), ours->wallSeconds * 1e3,
                ref->wallSeconds * 1e3, ours->wallSeconds / ref->wallSeconds, ours->cpuSeconds / ref->cpuSeconds);
  }
}

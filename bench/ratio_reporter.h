#ifndef BENCH_RATIO_REPORTER_H_
#define BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarn_bench {

// Prints the runs as usual and keeps each benchmark's real time per iteration (the median when
// the run has repetitions), so that the ratio of a measured path to its floor can follow.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  void PrintRatio(const std::string& measured, const std::string& floor, const char* label,
                  double target) const {
    const auto top = times_.find(measured);
    const auto bottom = times_.find(floor);
    if (top == times_.end() || bottom == times_.end() || bottom->second <= 0) return;
    std::printf("%s = %.2f (target: at most %.2f)\n", label, top->second / bottom->second, target);
  }

 private:
  std::map<std::string, double> times_;
};

// The main of a benchmark program: runs the registered benchmarks, then prints the ratio of
// `measured` to `floor`.
inline int RunWithRatio(int argc, char** argv, const std::string& measured,
                        const std::string& floor, const char* label, double target) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio(measured, floor, label, target);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zarn_bench

#endif  // BENCH_RATIO_REPORTER_H_

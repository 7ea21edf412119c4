#ifndef BENCH_PAIRED_RATIO_H_
#define BENCH_PAIRED_RATIO_H_

// Compares a measured path with its floor on a shared, noisy machine: the two run in turns
// (floor, measured, floor, measured, ...), so that each pair meets the same load, and the ratio
// is taken pair by pair. Prints wall time and the CPU time of all the process's threads per
// operation, and the ratio, each as min / median / max; the program fails when the median ratio
// misses its target. Single-threaded use from the program's main.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zarn_bench {

// One path: `prepare` (untimed, may be empty) then `run(ops)`, which performs `ops` operations.
struct Path {
  std::string name;
  std::function<void(long ops)> run;
  std::function<void()> prepare;
};

class PairedRatio {
 public:
  // `argv` may give "--pairs=N" (at least 5) and "--ops=N" (operations per run).
  PairedRatio(int argc, char** argv, std::string label, double target, long ops)
      : label_(std::move(label)), target_(target), ops_(ops) {
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs_ = std::max(5, std::atoi(argv[i] + 8));
      if (std::strncmp(argv[i], "--ops=", 6) == 0) ops_ = std::max(1L, std::atol(argv[i] + 6));
    }
  }

  // Runs the pairs after one untimed warm-up pair, prints the figures and returns the exit code:
  // 0 when the median ratio is at most the target, 1 otherwise. `note` is printed beside the
  // ratio (what the floor includes). A `reference` (may be null) runs in the same turns and is
  // printed against the floor and the measured path against it, without a target: it shows how
  // much of the measured cost any implementation of the same fixed work would pay.
  int Run(const Path& measured, const Path& floor, const char* note,
          const Path* reference = nullptr) {
    Sample(floor);
    Sample(measured);
    if (reference != nullptr) Sample(*reference);
    std::vector<double> mw, mc, fw, fc, ratio, cpu_ratio, rw, ref_ratio, over_ref;
    for (int i = 0; i < pairs_; ++i) {
      const auto f = Sample(floor);
      const auto m = Sample(measured);
      fw.push_back(f.first);
      fc.push_back(f.second);
      mw.push_back(m.first);
      mc.push_back(m.second);
      ratio.push_back(m.first / f.first);
      cpu_ratio.push_back(m.second / f.second);
      if (reference != nullptr) {
        const auto r = Sample(*reference);
        rw.push_back(r.first);
        ref_ratio.push_back(r.first / f.first);
        over_ref.push_back(m.first / r.first);
      }
    }
    std::printf("%d pairs of %ld operations, per operation: min / median / max\n", pairs_, ops_);
    Print(measured.name + " wall ns", mw);
    Print(measured.name + " cpu ns (all threads)", mc);
    Print(floor.name + " wall ns", fw);
    Print(floor.name + " cpu ns (all threads)", fc);
    if (reference != nullptr) {
      Print(reference->name + " wall ns", rw);
      Print(reference->name + " / " + floor.name, ref_ratio);
      Print(measured.name + " / " + reference->name, over_ref);
    }
    Print(label_ + " (cpu)", cpu_ratio);
    const double median = Print(label_, ratio);
    std::printf("floor: %s\n", note);
    const bool met = median <= target_;
    std::printf("median %.2f, target at most %.2f: %s\n", median, target_, met ? "met" : "MISSED");
    return met ? 0 : 1;
  }

 private:
  static double Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }

  // Wall and CPU nanoseconds per operation of one run.
  std::pair<double, double> Sample(const Path& path) {
    if (path.prepare) path.prepare();
    const double wall = Now(CLOCK_MONOTONIC);
    const double cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    path.run(ops_);
    const double ops = static_cast<double>(ops_);
    return {(Now(CLOCK_MONOTONIC) - wall) / ops, (Now(CLOCK_PROCESS_CPUTIME_ID) - cpu) / ops};
  }

  // Prints min / median / max of `values` and returns the median.
  static double Print(const std::string& what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("  %-58s %10.2f / %10.2f / %10.2f\n", what.c_str(), values.front(), median,
                values.back());
    return median;
  }

  std::string label_;
  double target_;
  long ops_;
  int pairs_ = 7;
};

}  // namespace zarn_bench

#endif  // BENCH_PAIRED_RATIO_H_

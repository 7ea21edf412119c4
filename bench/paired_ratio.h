#ifndef BENCH_PAIRED_RATIO_H_
#define BENCH_PAIRED_RATIO_H_

// Compares measured paths with one floor on a shared, noisy machine. All paths run in each pair,
// in turns (floor first, then last in the next pair), so that each pair meets the same load, and
// each ratio to the floor is taken pair by pair. The process is pinned to one CPU unless told
// otherwise, so that its threads meet the same caches and hand-offs in every pair. Prints wall
// time, CPU time and heap allocations per operation and the ratios, each as min / median / max,
// and for each ratio with a target its median with the median's confidence interval; the program
// fails when a median misses its target. Single-threaded use from the program's main.

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/allocation_count.h"

namespace zarn_bench {

inline double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Nanoseconds that a run spent.
struct Timing {
  double wall = 0;
  double cpu = 0;
  // Wall time inside the run that belongs to no operation and is left out of `wall` (a hand-off
  // between threads); printed apart.
  double set_aside = 0;
};

// One path: `prepare` (untimed, may be empty) then `run(ops)`, which performs `ops` operations
// and returns the time they took.
struct Path {
  std::string name;
  std::function<Timing(long ops)> run;
  std::function<void()> prepare;
};

// A `run` for a Path that times the whole call: the wall clock and the CPU time of all the
// process's threads.
inline std::function<Timing(long)> Around(std::function<void(long ops)> run) {
  return [run = std::move(run)](long ops) {
    const double wall = Now(CLOCK_MONOTONIC);
    const double cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    run(ops);
    return Timing{Now(CLOCK_MONOTONIC) - wall, Now(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0};
  };
}

// Another path that a measured path is compared with, pair by pair, beside the floor; with a
// target, gated like the floor's.
struct Versus {
  std::string name;
  double target = 0;
};

// A path measured against the floor. With a target, the program fails when the median of its
// ratio to the floor, on the clock the program is gated on, is above it; without (0) the ratio
// is only printed. Its ratios to the paths of `versus` are printed too.
struct Measured {
  Path path;
  double target = 0;
  std::vector<Versus> versus;
};

// Which time the verdicts are taken on.
enum class Gate { kWall, kCpu };

// The value of the option "`prefix`value" in `argv`, or `fallback`.
inline const char* Option(int argc, char** argv, const char* prefix, const char* fallback) {
  const std::size_t length = std::strlen(prefix);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, length) == 0) return argv[i] + length;
  }
  return fallback;
}

class PairedRatio {
 public:
  // `pairs` pairs unless `argv` gives "--pairs=N" (at least 5); "--cpu=N" names the CPU to pin
  // the process to ("any" leaves it to the scheduler; by default the CPU the program starts
  // on); the program's own options have the prefixes in `own` ("--ops=", ...). Pins every thread
  // of the process that exists; the threads started later inherit the pin from the thread that
  // starts them. An unknown option ends the program.
  PairedRatio(int argc, char** argv, int pairs, Gate gate, std::vector<std::string> own = {})
      : gate_(gate) {
    own.insert(own.end(), {"--pairs=", "--cpu="});
    for (int i = 1; i < argc; ++i) {
      const bool known = std::any_of(own.begin(), own.end(), [&](const std::string& prefix) {
        return std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0;
      });
      if (!known) {
        std::string options;
        for (const auto& prefix : own) options += " " + prefix + "...";
        std::fprintf(stderr, "unknown option %s; options:%s\n", argv[i], options.c_str());
        std::exit(2);
      }
    }
    pairs_ = std::max(5, std::atoi(Option(argc, argv, "--pairs=", std::to_string(pairs).c_str())));
    const std::string cpu = Option(argc, argv, "--cpu=", "");
    double load[1] = {0};
    getloadavg(load, 1);
    if (cpu == "any") {
      std::printf("not pinned; load average %.2f\n", load[0]);
      return;
    }
    const int chosen = cpu.empty() ? sched_getcpu() : std::atoi(cpu.c_str());
    if (!PinTo(chosen)) {
      std::fprintf(stderr, "cannot pin to CPU %d\n", chosen);
      std::exit(2);
    }
    std::printf("pinned to CPU %d (--cpu=N to choose, --cpu=any not to pin); load average %.2f\n",
                chosen, load[0]);
  }

  // Runs one untimed warm-up pair, then the pairs, each path running `ops` operations a run;
  // prints the figures and returns the exit code: 0 when every median ratio with a target is at
  // most its target, 1 otherwise. `note` says what the floor is.
  int Run(const Path& floor, const std::vector<Measured>& measured, const char* note, long ops) {
    ops_ = ops;
    std::vector<const Path*> paths{&floor};
    for (const auto& m : measured) paths.push_back(&m.path);
    for (const Path* path : paths) Sample(*path);
    std::vector<Series> series(paths.size());
    for (int pair = 0; pair < pairs_; ++pair) {
      std::vector<Figures> turn(paths.size());
      for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::size_t i = pair % 2 == 0 ? k : paths.size() - 1 - k;
        turn[i] = Sample(*paths[i]);
      }
      for (std::size_t i = 0; i < paths.size(); ++i) series[i].Add(turn[i], turn[0]);
    }

    std::printf("%d pairs of %ld operations, per operation: min / median / max\n", pairs_, ops_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& name = paths[i]->name;
      Print(name + " wall ns", series[i].wall);
      Print(name + " cpu ns", series[i].cpu);
      Print(name + " heap allocations", series[i].allocations);
      if (series[i].set_aside.back() > 0) Print(name + " set aside, wall ns", series[i].set_aside);
    }
    std::printf("ratios, pair by pair: min / median / max\n");
    // Each ratio with a target, to be judged after the figures.
    struct Verdict {
      std::string name;
      std::vector<double> ratios;
      double target;
    };
    std::vector<Verdict> verdicts;
    const char* gated = gate_ == Gate::kCpu ? "cpu" : "wall";
    for (std::size_t i = 1; i < paths.size(); ++i) {
      const std::string ratio = paths[i]->name + " / " + floor.name;
      Print(ratio + ", wall", series[i].wall_ratio);
      Print(ratio + ", cpu", series[i].cpu_ratio);
      if (measured[i - 1].target > 0) {
        verdicts.push_back({ratio + " (" + gated + ")",
                            gate_ == Gate::kCpu ? series[i].cpu_ratio : series[i].wall_ratio,
                            measured[i - 1].target});
      }
      for (const Versus& versus : measured[i - 1].versus) {
        const auto other = std::find_if(paths.begin(), paths.end(), [&](const Path* path) {
          return path->name == versus.name;
        });
        if (other == paths.end()) continue;
        const Series& against = series[other - paths.begin()];
        const std::string name = paths[i]->name + " / " + versus.name;
        const std::vector<double> wall = Divide(series[i].wall, against.wall);
        const std::vector<double> cpu = Divide(series[i].cpu, against.cpu);
        Print(name + ", wall", wall);
        Print(name + ", cpu", cpu);
        if (versus.target > 0) {
          verdicts.push_back(
              {name + " (" + gated + ")", gate_ == Gate::kCpu ? cpu : wall, versus.target});
        }
      }
    }
    std::printf("floor: %s\n", note);

    bool met = true;
    for (Verdict& verdict : verdicts) {
      std::sort(verdict.ratios.begin(), verdict.ratios.end());
      const double median = Median(verdict.ratios);
      const Interval interval = MedianInterval(verdict.ratios);
      met = met && median <= verdict.target;
      std::printf("%s: median %.2f, %.1f%% interval %.2f to %.2f, target at most %.2f: %s%s\n",
                  verdict.name.c_str(), median, interval.confidence * 100, interval.low,
                  interval.high, verdict.target, median <= verdict.target ? "met" : "MISSED",
                  interval.low <= verdict.target && verdict.target <= interval.high
                      ? " (not settled: the target lies within the interval)"
                      : "");
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("load average at the end %.2f\n", load[0]);
    return met ? 0 : 1;
  }

 private:
  // One run's figures per operation.
  struct Figures {
    Timing timing;
    double allocations = 0;
  };
  // A path's figures over the pairs, and its ratios to the floor of the same pair.
  struct Series {
    void Add(const Figures& figures, const Figures& floor) {
      wall.push_back(figures.timing.wall);
      cpu.push_back(figures.timing.cpu);
      set_aside.push_back(figures.timing.set_aside);
      allocations.push_back(figures.allocations);
      wall_ratio.push_back(figures.timing.wall / floor.timing.wall);
      cpu_ratio.push_back(figures.timing.cpu / floor.timing.cpu);
    }
    std::vector<double> wall, cpu, set_aside, allocations, wall_ratio, cpu_ratio;
  };
  struct Interval {
    double low;
    double high;
    double confidence;
  };

  static bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) return false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      if (sched_setaffinity(tid, sizeof(set), &set) != 0) return false;
    }
    return !error;
  }

  Figures Sample(const Path& path) {
    if (path.prepare) path.prepare();
    const long allocations = Allocations();
    const Timing timing = path.run(ops_);
    const double ops = static_cast<double>(ops_);
    return Figures{Timing{timing.wall / ops, timing.cpu / ops, timing.set_aside / ops},
                   static_cast<double>(Allocations() - allocations) / ops};
  }

  static std::vector<double> Divide(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < a.size(); ++i) ratio.push_back(a[i] / b[i]);
    return ratio;
  }

  static double Median(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

  // The narrowest interval between order statistics, [x(i), x(n-1-i)], that holds the median
  // with at least 95% confidence: the median lies below x(i) only when at most i of the n
  // values do, which has the binomial(n, 1/2) probability P(B <= i), and likewise above.
  // With fewer than 6 values no such interval exists, and it is the whole range.
  static Interval MedianInterval(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    double mass = std::pow(0.5, static_cast<double>(n));  // P(B = i)
    double below = mass;                                  // P(B <= i)
    std::size_t i = 0;
    while (i + 1 < n - 2 - i) {
      const double next = mass * static_cast<double>(n - i) / static_cast<double>(i + 1);
      if (2 * (below + next) > 0.05) break;
      mass = next;
      below += next;
      ++i;
    }
    return Interval{sorted[i], sorted[n - 1 - i], 1 - 2 * below};
  }

  // Prints min / median / max of `values`.
  static void Print(const std::string& what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("  %-62s %10.2f / %10.2f / %10.2f\n", what.c_str(), values.front(), Median(values),
                values.back());
  }

  Gate gate_;
  long ops_ = 0;
  int pairs_ = 0;
};

}  // namespace zarn_bench

#endif  // BENCH_PAIRED_RATIO_H_

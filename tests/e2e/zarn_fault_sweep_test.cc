// The fault-injection sweep: the scenario of fault_sweep_scenario.h is run once for every point
// (kind of system call, mode, k), each in a fresh child process on a copy of the same first life
// of a work directory, with the k-th call of the kind failing once (transient) or from then on
// (persistent); for allocations also every one for a span of D ms from the k-th (window), after
// which each half must go on. After each run the checks below must hold; the program prints a
// table of the points swept, the points where the scenario met the fault and the faults found,
// and fails when it found one.
//
// By default it runs a sample (every kind transient and persistent, k stepping; windows from the
// first and the middle allocation of each step of the scenario); ZARN_FAULT_SWEEP=whole runs
// every k of every kind until the scenario no longer reaches it, and windows of every span from
// every ZARN_FAULT_SWEEP_WINDOW_STEP-th allocation (100 by default).
// ZARN_FAULT_SWEEP_JOBS=N runs N children side by side (2 by default),
// ZARN_FAULT_SWEEP_KINDS=open,write only those kinds, ZARN_FAULT_SWEEP_MODES=transient (or
// persistent, window) only that mode, ZARN_FAULT_SWEEP_WINDOWS=50,300 only windows of those spans
// in ms (50, 300 and 2000 by default).
// `--point KIND K transient|persistent` (or `--point alloc K window D`) runs one point and prints
// everything it saw.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/e2e/fault_sweep_scenario.h"
#include "tests/support/env_number.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Point = zarn_test::SweepPoint;
using zarn_test::SweepRecord;
using zarn_test::SysCall;

// A child that has not ended by then hangs.
constexpr std::chrono::seconds kChildBound{120};

// Spans of the window mode by default, in ms: a shortage shorter than the library's pauses, one
// that outlasts them, and one of seconds.
constexpr unsigned long kWindowSpans[] = {50, 300, 2000};

std::string ModeName(const Point& point) {
  if (point.window.count() > 0) return "window " + std::to_string(point.window.count()) + " ms";
  return point.persistent ? "persistent" : "transient";
}

// The arguments that name the point's mode: "transient", "persistent" or "window D".
std::vector<std::string> ModeArgs(const Point& point) {
  if (point.window.count() > 0) return {"window", std::to_string(point.window.count())};
  return {point.persistent ? "persistent" : "transient"};
}

SweepRecord Parse(const std::string& text) {
  SweepRecord record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    record[line.substr(0, space)] = line.substr(space + 1);
  }
  return record;
}

void Print(const SweepRecord& record) {
  const zarn_test::FixtureCalls own;
  for (const auto& [key, value] : record) std::printf("%s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// How a child ended and what it wrote.
struct ChildEnd {
  bool hung = false;
  int status = 0;
  std::string out;
  std::string err;
};

// The environment of this process with `name` set to `value`.
void SetIn(std::vector<std::string>& environment, const std::string& name,
           const std::string& value) {
  const std::string prefix = name + "=";
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [&prefix](const std::string& entry) {
                                     return entry.compare(0, prefix.size(), prefix) == 0;
                                   }),
                    environment.end());
  environment.push_back(prefix + value);
}

// Runs this program with `args` in `place` (its cwd, HOME and TMPDIR there too) and waits for
// it within the bound. Everything the child needs is made before the fork: the other worker
// allocates meanwhile, and a child that allocated before its exec could wait forever for an
// allocator lock held at the fork (a sanitizer's allocator has no fork handler to free it).
ChildEnd RunChild(const std::string& self, const std::vector<std::string>& args,
                  const std::string& place) {
  for (const char* sub : {"cwd", "home", "tmp"}) fs::create_directories(place + "/" + sub);
  const std::string out = place + "/out";
  const std::string err = place + "/err";
  const std::string cwd = place + "/cwd";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  SetIn(environment, "HOME", place + "/home");
  SetIn(environment, "TMPDIR", place + "/tmp");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Close-on-exec: a child the other worker forks meanwhile must not keep them open.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = out_fd >= 0 && err_fd >= 0 ? ::fork() : -1;
  if (pid == 0) {
    if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    // What other workers of this process had open when it forked is theirs, not the child's.
    ::close_range(3, ~0U, 0);
    ::execve(self.c_str(), argv.data(), envp.data());
    // Said in the child's error output, which the check shows with the exit code: the errno in
    // digits written in place, since nothing that allocates may run here.
    char said[] = "exec failed: errno 000\n";
    const int code = errno;
    said[19] = static_cast<char>('0' + code / 100 % 10);
    said[20] = static_cast<char>('0' + code / 10 % 10);
    said[21] = static_cast<char>('0' + code % 10);
    static_cast<void>(::write(2, said, sizeof(said) - 1));
    ::_exit(127);
  }
  const int fork_errno = errno;
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  ChildEnd end;
  if (pid < 0) {
    end.status = 125 << 8;
    end.err = std::string("exec failed: no child: ") + std::strerror(fork_errno);
    return end;
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  while (true) {
    const pid_t done = ::waitpid(pid, &end.status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      end.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &end.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end.out = zarn_test::ReadFile(out);
  end.err = zarn_test::ReadFile(err);
  return end;
}

// What the first life of the work directory left, and what a run without faults shows.
struct Reference {
  std::string self;
  std::string template_dir;
  SweepRecord baseline;
  SweepRecord clean;
  // A window that never opens: the scenario goes on after it, and its steps' first allocations
  // place the windows.
  SweepRecord clean_window;
};

// The faults one run shows; empty when every check holds.
std::vector<std::string> Check(const ChildEnd& end, const Reference& ref,
                               const std::string& place) {
  std::vector<std::string> faults;
  if (end.hung) {
    const std::size_t last = end.err.rfind("step ");
    faults.push_back("hang: the process did not end within the bound, in " +
                     (last == std::string::npos
                          ? std::string("its start")
                          : end.err.substr(last + 5, end.err.find('\n', last) - last - 5)));
  }
  if (!end.hung && WIFSIGNALED(end.status)) {
    faults.push_back(std::string("crash: signal ") + strsignal(WTERMSIG(end.status)));
  }
  if (!end.hung && WIFEXITED(end.status) && WEXITSTATUS(end.status) != 0) {
    std::string fault = "crash: exit code " + std::to_string(WEXITSTATUS(end.status));
    const std::size_t exec = end.err.find("exec failed: ");
    if (exec != std::string::npos) fault += " (" + end.err.substr(exec) + ")";
    faults.push_back(fault);
  }
  for (const char* report : {"AddressSanitizer", "LeakSanitizer",
                             "runtime error:", "ThreadSanitizer", "terminate called"}) {
    if (end.err.find(report) != std::string::npos) {
      faults.push_back(std::string("sanitizer: ") + report);
    }
  }
  if (!faults.empty()) return faults;
  const SweepRecord run = Parse(end.out);
  const auto at = [&run](const std::string& key) {
    const auto it = run.find(key);
    return it == run.end() ? std::string("<missing>") : it->second;
  };
  // Every export the scenario calls keeps what is thrown inside it; the looper of the support
  // library is handed nothing thrown either.
  if (run.count("escaped") > 0) faults.push_back("exception out of an export: " + at("escaped"));
  if (run.count("looper_threw") > 0) {
    faults.push_back("exception out of a posted item: " + at("looper_threw"));
  }
  // Every operation with a report reports once, in a started half and in one whose Init failed
  // (with the not-started code, or what a shortage made of it), but where the half got no object
  // at all; a failure never reports success.
  const struct {
    const char* init;
    std::vector<const char*> ops;
  } halves[] = {{"dev_init", {"dev_login", "dev_request0", "dev_request1"}},
                {"im_init", {"im_login", "download", "text", "alias", "avatar"}}};
  // Where every allocation fails for good, an operation may go unreported: there is no memory to
  // report with.
  const bool starved = at("starved") == "1" && at("met") == "1";
  for (const auto& half : halves) {
    // A start that failed tells the application so, with its code: a failure report owed, as
    // long as there is memory to make it.
    if (at(half.init) == "unsaid" && !starved) {
      faults.push_back(std::string("Init failed without a level-4 line with its code: ") +
                       half.init);
    }
    const bool failed = at(half.init) != "0";
    for (const char* op : half.ops) {
      if (!starved && at(op) == "none" && at(half.init) != "no-interface") {
        faults.push_back(std::string("no report: ") + op +
                         (failed ? " after a failed Init (" + at(half.init) + ")" : ""));
      }
      if (failed && at(op) == "0") {
        faults.push_back(std::string("success reported after a failed Init (") + at(half.init) +
                         "): " + op);
      }
    }
  }
  // A start refused because the work directory is another process's answers each call with a
  // report at once, with the half's not-started code.
  const std::pair<const char*, std::string> refused_start[] = {
      {"refused_dev_init", std::to_string(kZarnDevErrWorkDirBusy)},
      {"refused_dev_login", std::to_string(kZarnDevErrNotStarted)},
      {"refused_dev_logout", std::to_string(kZarnDevErrNotStarted)},
      {"refused_dev_request", "not-sent"},
      {"refused_im_init", std::to_string(kZarnImErrWorkDirBusy)},
      {"refused_login", std::to_string(kZarnImErrNotStarted)},
      {"refused_download", std::to_string(kZarnImErrNotStarted)},
      {"refused_alias", std::to_string(kZarnImErrNotStarted)},
      {"refused_avatar", std::to_string(kZarnImErrNotStarted)}};
  for (const auto& [key, expected] : refused_start) {
    if (at(key) != expected) {
      faults.push_back(std::string("refused start: ") + key + " " + at(key) + ", not " + expected);
    }
  }
  // No call reports twice, none that was not made or accepted (a report of its own may answer
  // a failure, but one only).
  if (run.count("beyond") > 0) faults.push_back("reported more often than called: " + at("beyond"));
  // After a window each half goes on: what was asked once it had closed succeeds. A call made
  // while it was open reported (above, or here for those asked after the first life).
  if (run.count("on_rounds") > 0) {
    if (run.count("on_unreported") > 0) {
      faults.push_back("after the window, no report: " + at("on_unreported"));
    }
    if (at("on_clear") != "1") {
      faults.push_back("the window had not closed when the halves were to go on");
    } else {
      const std::pair<const char*, const char*> goes_on[] = {
          {"on_dev_init", "0"},    {"on_dev_login", "0"},  {"on_dev_request", "0"},
          {"on_im_init", "0"},     {"on_im_login", "0"},   {"on_download", "0"},
          {"on_sync", "reported"}, {"on_alias_sent", "1"}, {"on_alias", "0"}};
      for (const auto& [op, expected] : goes_on) {
        if (at(op) != expected) {
          faults.push_back("after the window: " + std::string(op).substr(3) + " " + at(op));
        }
      }
    }
  }
  const SweepRecord& base = ref.baseline;
  for (const char* id : {"after_device_id", "after_zarn_id", "after_uin"}) {
    if (at(id) != base.at(id)) {
      faults.push_back(std::string("identity: ") + id + " " + base.at(id) + " became " + at(id));
    }
  }
  std::set<std::string> expected = Words(base.at("after_contacts"));
  for (const std::string& id : Words(at("stored"))) expected.insert(id);
  if (at("download") == "0" || at("on_download") == "0") {
    for (const std::string& id : Words(ref.clean.at("after_contacts"))) {
      if (id.rfind("c-", 0) == 0) expected.insert(id);
    }
  }
  const std::set<std::string> found = Words(at("after_contacts"));
  std::size_t lost = 0;
  for (const std::string& id : expected) lost += found.count(id) == 0 ? 1 : 0;
  if (lost > 0) {
    faults.push_back("contacts lost: " + std::to_string(lost) + " reported stored or stored " +
                     "before are missing at the next start");
  }
  if (at("alias") == "0" && at("after_alias") != ref.clean.at("after_alias")) {
    faults.push_back("alias lost: reported stored, missing at the next start");
  }
  if (at("on_alias") == "0" && at("after_alias_on") != zarn_test::kSweepAliasAfter) {
    faults.push_back("alias after the window lost: reported stored, missing at the next start");
  }
  if (at("after_integrity") != "ok") {
    faults.push_back("integrity: " + at("after_integrity"));
  }
  if (at("crash_download") != "0" || at("crash_missing") != "0") {
    faults.push_back("start after a crash over a missing store: download " + at("crash_download") +
                     ", " + at("crash_missing") + " contacts not downloaded again");
  }
  if (at("after_dev_login") != "0") {
    faults.push_back("second start: the device login reports " + at("after_dev_login"));
  }
  for (const char* count : {"threads", "fds", "locks"}) {
    if (std::stoul("0" + at(count)) > std::stoul("0" + ref.clean.at(count))) {
      faults.push_back(std::string("left behind after Uninit: ") + count + " " + at(count) +
                       " against " + ref.clean.at(count) + " (" + at("open_files") + ")");
    }
  }
  for (const char* sub : {"cwd", "home", "tmp"}) {
    if (!zarn_test::TreeListing(place + "/" + sub).empty()) {
      faults.push_back(std::string("written outside the work directory: ") + sub);
    }
  }
  // The first life leaves no damaged file: one kept aside was taken for damaged because a call
  // failed, even where what the next start finds hides it (contacts downloaded again).
  const std::string work = place + "/work";
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(work, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->path().filename().string().find(".unreadable-") != std::string::npos) {
      faults.push_back("kept aside: " + it->path().lexically_relative(work).string());
    }
  }
  return faults;
}

// One point: a copy of the first life, the run, the checks.
struct Outcome {
  Point point;
  bool met = false;
  // The step of the scenario in which the fault was first met, to place what it found.
  std::string met_in;
  std::vector<std::string> faults;
  // A sanitizer's report, as the child wrote it: a point's allocation counts differ from run to
  // run, so that a point run again may not meet the same state.
  std::string report;
};

// Runs `point` in a child on a fresh copy of the first life, below `place`.
ChildEnd RunOnCopy(const Reference& ref, const Point& point, const std::string& place) {
  fs::create_directories(place);
  const std::string work = place + "/work";
  fs::copy(ref.template_dir, work, fs::copy_options::recursive);
  std::vector<std::string> args = {"--run", work, zarn_test::SysCallName(point.kind),
                                   std::to_string(point.k)};
  for (const std::string& arg : ModeArgs(point)) args.push_back(arg);
  return RunChild(ref.self, args, place);
}

Outcome RunPoint(const Reference& ref, const Point& point, const std::string& place) {
  const ChildEnd end = RunOnCopy(ref, point, place);
  Outcome outcome;
  outcome.point = point;
  outcome.faults = Check(end, ref, place);
  const SweepRecord run = Parse(end.out);
  const auto met = run.find("met");
  // A run that ended early met its fault, whatever it printed.
  outcome.met = (met != run.end() && met->second == "1") || end.hung || WIFSIGNALED(end.status);
  outcome.met_in = run.count("met_in") > 0 ? run.at("met_in") : "";
  for (const char* start : {"==ERROR: ", "WARNING: ThreadSanitizer", "runtime error:"}) {
    const std::size_t report = end.err.find(start);
    if (report == std::string::npos) continue;
    outcome.report = end.err.substr(report, 12000);
    break;
  }
  std::error_code ignored;
  fs::remove_all(place, ignored);
  return outcome;
}

// The k of one kind and mode: all up to past the clean run's count, or a sample of them.
std::vector<unsigned long> Steps(unsigned long calls, bool whole) {
  std::vector<unsigned long> steps;
  const unsigned long last = calls + calls / 10 + 3;
  if (whole) {
    for (unsigned long k = 1; k <= last; ++k) steps.push_back(k);
    return steps;
  }
  // The first calls one by one, then about six more spread over the rest.
  for (unsigned long k = 1; k <= std::min(3UL, last); ++k) steps.push_back(k);
  const unsigned long stride = std::max(1UL, calls / 6);
  for (unsigned long k = 4 + stride / 2; k <= calls; k += stride) steps.push_back(k);
  return steps;
}

// The k at which windows open, from a run whose window never opened, each with its span: for
// each step of the scenario its first allocation and the middle of its allocations, the spans
// taking turns; the whole run adds every `step`-th up to past the run's count with every span.
std::set<std::pair<unsigned long, std::size_t>> WindowPoints(const SweepRecord& clean, bool whole,
                                                             std::size_t spans,
                                                             unsigned long step) {
  std::set<std::pair<unsigned long, std::size_t>> points;
  const unsigned long calls = std::stoul("0" + clean.at("calls_alloc"));
  std::set<unsigned long> starts = {calls};
  for (const auto& [key, value] : clean) {
    if (key.rfind("at_", 0) == 0) starts.insert(std::stoul("0" + value));
  }
  std::size_t turn = 0;
  for (auto it = starts.begin(); std::next(it) != starts.end(); ++it) {
    const unsigned long first = *it + 1;
    const unsigned long end = *std::next(it);
    if (first > end) continue;
    points.insert({first, turn++ % spans});
    if (first + 1 < end) points.insert({(first + end) / 2, turn++ % spans});
  }
  for (unsigned long k = 1; whole && k <= calls + calls / 10 + 3; k += step) {
    for (std::size_t span = 0; span < spans; ++span) points.insert({k, span});
  }
  return points;
}

// The points' work directories go to memory where there is some: a disk's syncs would make
// the sweep many times longer and find nothing more.
void PreferMemoryForTemporaryFiles() {
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
}

// Makes the first life of the work directory below `root` and runs the scenario on a copy of it
// without faults; false, and what went wrong printed, when either fails.
bool MakeReference(const std::string& self, const std::string& root, Reference* ref) {
  ref->self = self;
  ref->template_dir = root + "/first/work";
  fs::create_directories(ref->template_dir);
  const ChildEnd first = RunChild(self, {"--baseline", ref->template_dir}, root + "/first");
  ref->baseline = Parse(first.out);
  if (first.hung || first.status != 0 || ref->baseline["after_integrity"] != "ok") {
    std::printf("the first life of the work directory failed:\n%s\n%s\n", first.out.c_str(),
                first.err.c_str());
    return false;
  }
  const ChildEnd clean = RunOnCopy(*ref, Point{}, root + "/clean");
  ref->clean = Parse(clean.out);
  Reference lenient = *ref;
  lenient.clean["threads"] = lenient.clean["fds"] = lenient.clean["locks"] = "1000000";
  const std::vector<std::string> clean_faults = Check(clean, lenient, root + "/clean");
  if (clean_faults.empty() && (ref->clean["dev_init"] != "0" || ref->clean["im_init"] != "0")) {
    std::printf("the run without faults fails: an Init failed\n%s\n%s\n", clean.out.c_str(),
                clean.err.c_str());
    return false;
  }
  if (!clean_faults.empty()) {
    std::printf("the run without faults fails: %s\n%s\n%s\n", clean_faults[0].c_str(),
                clean.out.c_str(), clean.err.c_str());
    return false;
  }
  const ChildEnd window = RunOnCopy(
      *ref, Point{SysCall::kAlloc, 0, false, std::chrono::milliseconds(1)}, root + "/window");
  ref->clean_window = Parse(window.out);
  const std::vector<std::string> window_faults = Check(window, lenient, root + "/window");
  if (!window_faults.empty()) {
    std::printf("the run with a window that never opens fails: %s\n%s\n%s\n",
                window_faults[0].c_str(), window.out.c_str(), window.err.c_str());
    return false;
  }
  return true;
}

int Sweep(const std::string& self) {
  PreferMemoryForTemporaryFiles();
  const zarn_test::TempDir root;
  Reference ref;
  if (!MakeReference(self, root.path(), &ref)) return 1;

  const char* mode_env = std::getenv("ZARN_FAULT_SWEEP");
  const bool whole = mode_env != nullptr && std::string(mode_env) == "whole";
  const auto listed = [](const char* name) {
    const char* env = std::getenv(name);
    std::string list = env == nullptr ? "" : env;
    std::replace(list.begin(), list.end(), ',', ' ');
    return Words(list);
  };
  const std::set<std::string> only = listed("ZARN_FAULT_SWEEP_KINDS");
  const std::set<std::string> modes = listed("ZARN_FAULT_SWEEP_MODES");
  std::vector<unsigned long> spans;
  for (const std::string& span : listed("ZARN_FAULT_SWEEP_WINDOWS")) {
    if (std::strtoul(span.c_str(), nullptr, 10) > 0) {
      spans.push_back(std::strtoul(span.c_str(), nullptr, 10));
    }
  }
  if (spans.empty()) spans.assign(std::begin(kWindowSpans), std::end(kWindowSpans));
  const unsigned long window_step =
      std::max(1UL, zarn_test::EnvNumber("ZARN_FAULT_SWEEP_WINDOW_STEP", 100));
  std::vector<Point> points;
  for (int i = 0; i < zarn_test::kSysCallKinds; ++i) {
    const auto kind = static_cast<SysCall>(i);
    if (!only.empty() && only.count(zarn_test::SysCallName(kind)) == 0) continue;
    const unsigned long calls =
        std::stoul("0" + ref.clean["calls_" + std::string(zarn_test::SysCallName(kind))]);
    for (bool persistent : {false, true}) {
      if (!modes.empty() && modes.count(persistent ? "persistent" : "transient") == 0) continue;
      for (unsigned long k : Steps(calls, whole)) points.push_back({kind, k, persistent});
    }
    // A shortage that eases is one of memory.
    if (kind != SysCall::kAlloc || (!modes.empty() && modes.count("window") == 0)) continue;
    for (const auto& [k, span] : WindowPoints(ref.clean_window, whole, spans.size(), window_step)) {
      points.push_back({kind, k, false, std::chrono::milliseconds(spans[span])});
    }
  }

  const unsigned long jobs = std::max(1UL, zarn_test::EnvNumber("ZARN_FAULT_SWEEP_JOBS", 2));
  std::vector<Outcome> outcomes(points.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned long j = 0; j < jobs; ++j) {
    workers.emplace_back([&, j] {
      for (std::size_t i = next++; i < points.size(); i = next++) {
        outcomes[i] = RunPoint(ref, points[i], root.path() + "/p" + std::to_string(i));
      }
      (void)j;
    });
  }
  for (std::thread& worker : workers) worker.join();

  struct Row {
    unsigned long swept = 0, met = 0, faults = 0;
  };
  std::map<std::pair<std::string, std::string>, Row> table;
  int found = 0;
  for (const Outcome& outcome : outcomes) {
    Row& row = table[{zarn_test::SysCallName(outcome.point.kind), ModeName(outcome.point)}];
    ++row.swept;
    row.met += outcome.met ? 1 : 0;
    if (outcome.faults.empty()) continue;
    for (const std::string& fault : outcome.faults) {
      std::printf("%s %s k=%lu (%s): %s\n", zarn_test::SysCallName(outcome.point.kind),
                  ModeName(outcome.point).c_str(), outcome.point.k, outcome.met_in.c_str(),
                  fault.c_str());
    }
    if (!outcome.report.empty()) std::printf("%s\n", outcome.report.c_str());
    ++row.faults;
    ++found;
  }
  std::printf("\n%s sweep, calls in a run without faults:", whole ? "whole" : "sampled");
  for (int i = 0; i < zarn_test::kSysCallKinds; ++i) {
    const std::string name = zarn_test::SysCallName(static_cast<SysCall>(i));
    std::printf(" %s %s", name.c_str(), ref.clean["calls_" + name].c_str());
  }
  std::printf(
      "\n| kind | mode | points swept | points that met the fault | faults found |\n"
      "|---|---|---|---|---|\n");
  for (const auto& [key, row] : table) {
    std::printf("| %s | %s | %lu | %lu | %lu |\n", key.first.c_str(), key.second.c_str(), row.swept,
                row.met, row.faults);
  }
  std::fflush(stdout);
  return found == 0 ? 0 : 1;
}

// `--point`: one point, everything it saw.
int OnePoint(const std::string& self, const Point& point) {
  PreferMemoryForTemporaryFiles();
  const zarn_test::TempDir root;
  Reference ref;
  if (!MakeReference(self, root.path(), &ref)) return 1;
  const std::string place = root.path() + "/point";
  const ChildEnd end = RunOnCopy(ref, point, place);
  std::printf("%s\n--- stderr\n%s\n--- faults\n", end.out.c_str(),
              end.err.substr(0, 20000).c_str());
  for (const std::string& fault : Check(end, ref, place)) std::printf("%s\n", fault.c_str());
  return 0;
}

// KIND K transient|persistent, or KIND K window D: `count` arguments.
bool ParsePoint(char** args, int count, Point* point) {
  if (count < 3 || !zarn_test::ParseSysCall(args[0], &point->kind)) return false;
  point->k = std::strtoul(args[1], nullptr, 10);
  const std::string mode = args[2];
  if (mode == "window") {
    point->window = std::chrono::milliseconds(count == 4 ? std::strtoul(args[3], nullptr, 10) : 0);
    return point->window.count() > 0 && point->kind == SysCall::kAlloc;
  }
  point->persistent = mode == "persistent";
  return count == 3 && (point->persistent || mode == "transient");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--baseline" && argc == 3) {
    Print(zarn_test::RunBaseline(argv[2]));
    return 0;
  }
  Point point;
  if (command == "--run" && argc >= 3 && ParsePoint(argv + 3, argc - 3, &point)) {
    Print(zarn_test::RunFaulty(argv[2], point));
    return 0;
  }
  if (command == "--point" && ParsePoint(argv + 2, argc - 2, &point)) {
    return OnePoint(self, point);
  }
  if (argc == 1) return Sweep(self);
  std::fprintf(stderr,
               "usage: %s [--point KIND K transient|persistent | --point alloc K window D]\n",
               argv[0]);
  return 2;
}

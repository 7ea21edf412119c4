#ifndef TESTS_E2E_FAULT_SWEEP_SCENARIO_H_
#define TESTS_E2E_FAULT_SWEEP_SCENARIO_H_

#include <chrono>
#include <map>
#include <string>

#include "tests/support/sys_fault.h"

namespace zarn_test {

// What one run of the scenario saw, as "key value" lines (values without line breaks).
using SweepRecord = std::map<std::string, std::string>;

// One point of the sweep: the k-th call of `kind` fails once (transient), from then on
// (persistent), or, given a window, every call of the kind fails for that long from the k-th and
// none after it (a shortage that eases).
struct SweepPoint {
  SysCall kind = SysCall::kOpen;
  unsigned long k = 0;
  bool persistent = false;
  std::chrono::milliseconds window{0};
};

// The alias that goes on after a window gives a contact.
inline constexpr char kSweepAliasAfter[] = "Porch Lamp";

// The application the fault sweep runs, in this process, through libzarn.so's exports and the
// fake service. `RunBaseline` makes a work directory's first life: the device logs in, the IM
// id logs in and its contact download stops at a server error after two pages. `RunFaulty`
// then does on a copy of it what an application does with both halves (device InitLog, Init,
// login, two requests; IM Init, login, the rest of the download, a sync, a text message, an
// alias, an avatar upload; Uninit of both) with the calls of `point` failing, counted from the
// moment the fake service is set up, and then starts both halves again without faults and reads
// back what they find. With a window, once it has closed and before the stop, each half is made
// to go on as an application would (its callback registered and Init called again, a login, a
// device request, a download, a sync, an alias), again after the window when it opened
// meanwhile. `RunFaulty` then starts after a crash over a missing store (see `CrashedStart` in
// its source), whose download must bring every contact again. Last, without faults, both halves
// start on a work directory that another process holds: the starts are refused, and the calls
// with a report say at once that the half is not started. Both return what they saw.
SweepRecord RunBaseline(const std::string& dir);
SweepRecord RunFaulty(const std::string& dir, const SweepPoint& point);

}  // namespace zarn_test

#endif  // TESTS_E2E_FAULT_SWEEP_SCENARIO_H_

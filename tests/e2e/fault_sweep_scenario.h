#ifndef TESTS_E2E_FAULT_SWEEP_SCENARIO_H_
#define TESTS_E2E_FAULT_SWEEP_SCENARIO_H_

#include <map>
#include <string>

#include "tests/support/sys_fault.h"

namespace zarn_test {

// What one run of the scenario saw, as "key value" lines (values without line breaks).
using SweepRecord = std::map<std::string, std::string>;

// The application the fault sweep runs, in this process, through libzarn.so's exports and the
// fake service. `RunBaseline` makes a work directory's first life: the device logs in, the IM
// id logs in and its contact download stops at a server error after two pages. `RunFaulty`
// then does on a copy of it what an application does with both halves (device InitLog, Init,
// login, two requests; IM Init, login, the rest of the download, a sync, a text message, an
// alias, an avatar upload; Uninit of both) with the k-th call of `kind` failing from the moment
// the fake service is set up, and then starts both halves again without faults and reads back
// what they find. Both return what they saw.
SweepRecord RunBaseline(const std::string& dir);
SweepRecord RunFaulty(const std::string& dir, SysCall kind, unsigned long k, bool persistent);

}  // namespace zarn_test

#endif  // TESTS_E2E_FAULT_SWEEP_SCENARIO_H_

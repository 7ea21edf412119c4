#!/usr/bin/env python3
"""Fails when clang's thread-safety analysis no longer follows ZarnMutex, ZarnLock and ZarnRole as
the thread-safety preset relies on: each case is compiled with -Wthread-safety, and a broken lock
or role rule must be reported while a kept one compiles clean. Without the analysis the preset would build
green whatever the code does with its locks. Skipped (77) without clang++.

Usage: zarn_lock_analysis_test.py INCLUDE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

PRELUDE = """
#include <condition_variable>
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_role.h"
struct Guarded {
  ZarnMutex mutex;
  std::condition_variable cv;
  int value ZARN_GUARDED_BY(mutex) = 0;
  void Locked() ZARN_REQUIRES(mutex) { value = 1; }
  ZarnRole step;
  int owned ZARN_GUARDED_BY(step) = 0;
  void Stepping() ZARN_REQUIRES(step) { owned = 1; }
};
"""

# Name, body of `void Case(Guarded& g)`, and the complaint expected (None: compiles clean).
CASES = [
    ("a member written under its lock", "ZarnLock lock(g.mutex); g.value = 2;", None),
    ("a member written without its lock", "g.value = 2;", "requires holding mutex"),
    ("a function that requires the lock, called without it", "g.Locked();",
     "requires holding mutex"),
    ("a member written after the lock let go", "ZarnLock lock(g.mutex); lock.Unlock(); g.value = 2;",
     "requires holding mutex"),
    ("a member written after the lock was taken again",
     "ZarnLock lock(g.mutex); lock.Unlock(); lock.Lock(); g.value = 2;", None),
    ("a predicate that states the lock it runs under",
     "ZarnLock lock(g.mutex); g.cv.wait(lock.Native(), [&g] { g.mutex.AssertHeld(); "
     "return g.value != 0; });", None),
    ("a wait through the mutex without the lock", "g.mutex.Await(g.cv, [] { return true; });",
     "requires holding mutex"),
    ("a member of a role written by the step that took it",
     "g.step.Take(); g.owned = 2; g.Stepping(); g.step.HandOver();", None),
    ("a member of a role read after the step handed it over",
     "g.step.Take(); g.step.HandOver(); int v = g.owned; (void)v;", "requires holding role"),
    ("a function of a role called after the step handed it over",
     "g.step.Take(); g.step.HandOver(); g.Stepping();", "requires holding role"),
    ("a step that ends without handing its role over", "g.step.Take(); g.owned = 2;",
     "still held at the end of function"),
]


def main():
    compiler = shutil.which("clang++")
    if compiler is None:
        print("clang++ not found")
        return 77
    include = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, body, complaint in CASES:
            source = os.path.join(scratch, "case.cc")
            with open(source, "w") as f:
                f.write(PRELUDE + "void Case(Guarded& g) { " + body + " }\n")
            run = subprocess.run([compiler, "-std=c++17", "-fsyntax-only", "-Wthread-safety",
                                  "-I", include, source], capture_output=True, text=True)
            output = run.stdout + run.stderr
            if complaint is None:
                ok = run.returncode == 0 and "warning" not in output
            else:
                ok = complaint in output
            if not ok:
                failures.append(f"{name}: expected {complaint or 'no complaint'}, got:\n{output}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

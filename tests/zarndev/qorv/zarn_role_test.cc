// A role's run-time check, in the debug and sanitizer builds: it is taken and handed over in
// turn, whichever threads do it, and a step that takes it while it is held, or hands it over
// while no one holds it (the second end of `try { End(); } catch (...) { End(); }`), ends the
// program, which clang's analysis cannot see in a `catch` block.

#include "zarndev/qorv/zarn_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

TEST(ZarnRoleTest, IsTakenAndHandedOverInTurnAcrossThreads) {
  const ZarnRole role;
  role.Take();
  // The holder hands it on to a step of another thread, which hands it back.
  std::thread other([&role]() ZARN_NO_THREAD_SAFETY_ANALYSIS {
    role.HandOver();
    role.Take();
  });
  other.join();
  role.HandOver();
  role.Take();
  role.HandOver();
}

#ifdef NDEBUG
TEST(ZarnRoleDeathTest, AStepOutOfTurnEndsTheProgram) {
  GTEST_SKIP() << "a release build keeps no flag";
}
#else
TEST(ZarnRoleDeathTest, AStepOutOfTurnEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void(const ZarnRole&)> steps;
  } kCases[] = {
      {"taken while held",
       [](const ZarnRole& role) ZARN_NO_THREAD_SAFETY_ANALYSIS {
         role.Take();
         role.Take();
       }},
      {"handed over unheld",
       [](const ZarnRole& role) ZARN_NO_THREAD_SAFETY_ANALYSIS { role.HandOver(); }},
      {"handed over twice",
       [](const ZarnRole& role) ZARN_NO_THREAD_SAFETY_ANALYSIS {
         role.Take();
         role.HandOver();
         role.HandOver();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          const ZarnRole role;
          c.steps(role);
        },
        "role");
  }
}
#endif

}  // namespace

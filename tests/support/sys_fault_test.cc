// The allocation kind of the fault injector, as a test of the library uses it: every form of
// allocation, made by this program or by a shared library under it, on any thread, is counted
// and failed; the test's own calls are not.

#include "tests/support/sys_fault.h"

#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/wait_ceiling.h"

namespace zarn_test {
namespace {

// One form of allocation: true when it gave a block (which it lets go again).
struct Form {
  const char* name;
  bool (*allocate)();
  // Made by the C library on its own account, which a sanitizer's runtime does in its stead.
  bool c_library_own = false;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool Freed(void* block) {
  std::free(block);
  return block != nullptr;
}

template <typename Fn>
bool Thrown(Fn allocate) {
  try {
    allocate();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const Form kForms[] = {
    {"malloc", [] { return Freed(std::malloc(24)); }},
    {"calloc", [] { return Freed(std::calloc(3, 8)); }},
    {"realloc", [] { return Freed(std::realloc(nullptr, 24)); }},
    {"posix_memalign",
     [] {
       void* block = nullptr;
       return posix_memalign(&block, 64, 24) == 0 && Freed(block);
     }},
    {"aligned_alloc", [] { return Freed(aligned_alloc(64, 64)); }},
    // The C library's own allocations reach the replacement too.
    {"strdup", [] { return Freed(::strdup("a string of the C library")); }, true},
    {"operator new", [] { return Thrown([] { ::operator delete(::operator new(24)); }); }},
    {"array new", [] { return Thrown([] { ::operator delete[](::operator new[](24)); }); }},
    {"nothrow new",
     [] {
       void* block = ::operator new(24, std::nothrow);
       ::operator delete(block);
       return block != nullptr;
     }},
    {"aligned new",
     [] {
       return Thrown([] {
         ::operator delete (::operator new (24, std::align_val_t{64}), std::align_val_t{64});
       });
     }},
    // libstdc++'s own growth of a string.
    {"std::string",
     [] {
       return Thrown([] {
         std::string text(100, 'x');
         ASSERT_EQ(text.size(), 100U);
       });
     }},
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

class AllocFaultTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (kSanitized && GetParam().c_library_own) {
      GTEST_SKIP() << "the sanitizer's runtime allocates in the C library's stead, uncounted";
    }
  }
  void TearDown() override { SysFault::Disarm(); }
  static unsigned long Allocations() {
    return SysFault::Counts()[static_cast<int>(SysCall::kAlloc)];
  }
};

TEST_P(AllocFaultTest, TheFirstFailsOnceOrFromThenOnOnAnotherThread) {
  const FixtureCalls own;
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "transient");
    bool first = true;
    bool second = false;
    SysFault::Arm(SysCall::kAlloc, 1, persistent);
    std::thread library([&] {
      first = GetParam().allocate();
      second = GetParam().allocate();
    });
    library.join();
    SysFault::Disarm();
    EXPECT_FALSE(first);
    EXPECT_EQ(second, !persistent);
    EXPECT_TRUE(SysFault::Met());
  }
}

// A shortage that eases: from the k-th on every one fails, on any thread, until the span has
// passed; then they are made again.
TEST_P(AllocFaultTest, AWindowFailsEveryOneFromTheFirstUntilItsSpanHasPassed) {
  const FixtureCalls own;
  struct Case {
    std::chrono::milliseconds span;
    bool later_fails;
  };
  // An hour outlasts the test; a millisecond has passed once the window says it is closed.
  for (const Case& c :
       {Case{std::chrono::hours(1), true}, Case{std::chrono::milliseconds(1), false}}) {
    SCOPED_TRACE(c.span.count());
    bool before = false;
    bool first = true;
    SysFault::ArmWindow(SysCall::kAlloc, 2, c.span);
    std::thread([&] {
      before = GetParam().allocate();
      first = GetParam().allocate();
    }).join();
    EXPECT_TRUE(before);
    EXPECT_FALSE(first);
    EXPECT_TRUE(SysFault::Met());
    const auto bound = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (SysFault::WindowOpen() && !c.later_fails && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SysFault::WindowOpen(), c.later_fails);
    bool later = false;
    std::thread([&] { later = GetParam().allocate(); }).join();
    SysFault::Disarm();
    EXPECT_EQ(later, !c.later_fails);
    EXPECT_FALSE(SysFault::WindowOpen());
  }
}

// A shortage that some allocations get through: from the k-th on, every n-th fails. (A form
// that throws allocates its exception too, which would be counted between.)
TEST(PartialAllocWindowTest, FailsEveryNthFromTheFirst) {
  const FixtureCalls own;
  SysFault::ArmWindow(SysCall::kAlloc, 2, std::chrono::hours(1), 3);
  bool made[8] = {};
  std::thread([&made] {
    for (bool& one : made) one = Freed(std::malloc(24));
  }).join();
  SysFault::Disarm();
  const bool expected[8] = {true, false, true, true, false, true, true, false};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(made[i], expected[i]) << "allocation " << i + 1;
}

TEST_P(AllocFaultTest, TheTestsOwnAreNeitherCountedNorFailed) {
  const FixtureCalls own;
  SysFault::Arm(SysCall::kAlloc, 1, true);
  const bool made = GetParam().allocate();
  {
    const LibraryCalls library;
    EXPECT_FALSE(GetParam().allocate());
  }
  SysFault::Disarm();
  EXPECT_TRUE(made);
  EXPECT_GE(Allocations(), 1UL);
}

INSTANTIATE_TEST_SUITE_P(Forms, AllocFaultTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace zarn_test

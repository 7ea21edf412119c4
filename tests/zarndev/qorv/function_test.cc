/*
 * Tests qorv::bind_call, which binds an object pointer and a member function into a callable
 * record. The tests check calls through const, noexcept and virtual members, check that an
 * argument taken by value is copied only once, and check that two records compare equal only when
 * every word they hold matches.
 */
#include "zarndev/qorv/function.h"

#include <gtest/gtest.h>

#include "tests/zarndev/qorv/copy_counter.h"

namespace {

using zarn_test::CopyCounter;

class Base {
 public:
  virtual ~Base() = default;
  virtual int Scale(int x) { return x; }
};

class Derived : public Base {
 public:
  // Multiplying by 10 makes dispatch visible: a call with 3 gives 30 here and 3 in Base.
  int Scale(int x) override { return x * 10; }
};

class Calc {
 public:
  explicit Calc(int base) : base_(base) {}
  int Add(int x) { return base_ + x; }
  int Sub(int x) { return base_ - x; }
  int Peek(int x) const { return base_ * x; }
  int Safe(int x) noexcept { return base_ + 2 * x; }
  void Take(CopyCounter) {}

 private:
  int base_;
};

TEST(FunctionTest, CallsTheBoundMemberAndReturnsItsResult) {
  Calc calc(5);
  const Calc peeked(7);
  Derived derived;

  // Worked values: 5 + 3 = 8, 7 * 3 = 21, and 5 + 2 * 3 = 11.
  EXPECT_EQ(qorv::bind_call(&calc, &Calc::Add)(3), 8);
  EXPECT_EQ(qorv::bind_call(&peeked, &Calc::Peek)(3), 21);
  EXPECT_EQ(qorv::bind_call(&calc, &Calc::Safe)(3), 11);
  // A virtual member bound through the base class reaches the override.
  EXPECT_EQ(qorv::bind_call(static_cast<Base*>(&derived), &Base::Scale)(3), 30);
}

TEST(FunctionTest, ByValueParameterIsCopiedOnceFromTheCaller) {
  Calc calc(0);
  int copies = 0;
  CopyCounter arg(&copies);
  // `arg` is an lvalue, so copying it into Take's parameter costs one copy. Any further forwarding
  // inside the bound call must move it, or the count rises.
  qorv::bind_call(&calc, &Calc::Take)(arg);
  EXPECT_EQ(copies, 1);
}

TEST(FunctionTest, RecordsAreEqualOnlyWhenObjectStubAndBothMemberWordsAre) {
  Calc a(1);
  Calc b(1);
  const qorv::function_base add = qorv::bind_call(&a, &Calc::Add);
  qorv::function_base other_adjustment = add;
  // Only the member pointer's adjustment word changes, by 16, so this record differs from `add` in
  // that word alone.
  other_adjustment.member.adjustment += 16;

  struct Case {
    const char* name;
    qorv::function_base left;
    qorv::function_base right;
    bool equal;
  };
  const Case kCases[] = {
      {"same object and member", qorv::bind_call(&a, &Calc::Add), qorv::bind_call(&a, &Calc::Add),
       true},
      {"objects differ", qorv::bind_call(&a, &Calc::Add), qorv::bind_call(&b, &Calc::Add), false},
      {"members differ", qorv::bind_call(&a, &Calc::Add), qorv::bind_call(&a, &Calc::Sub), false},
      {"adjustment word differs", add, other_adjustment, false},
      {"empty records", qorv::function<void()>(), qorv::function<void()>(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both operators are checked, so that `!=` is seen to be the exact negation of `==` in every
    // case.
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left != c.right, !c.equal);
  }
}

}  // namespace

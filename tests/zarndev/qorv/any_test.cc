/*
 * Tests a type-erased value holder that can contain a tuple and report its type, its size and the
 * type and address of each element. Values are built from tuples, copied, moved, assigned and
 * destroyed, and each element address is checked to point into the value's own tuple. The tests
 * check the rules the holder keeps: an empty holder reports void, an out-of-range index yields
 * void and a null address, and assignment installs the new value before the old one is destroyed.
 * any_cast matches only the exact tuple type and prints a line to standard output for each miss.
 */
#include "zarndev/qorv/any.h"

#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>

namespace {

using qorv::any;

TEST(AnyTest, EmptyValueAndEmptyTupleDescribeThemselves) {
  any empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.type(), typeid(void));

  any none(std::tuple<>{});
  EXPECT_EQ(none.type(), typeid(std::tuple<>));
  EXPECT_EQ(none.tuple_size(), 0u);
  // Every index checked here is past the end of an empty tuple, so each lookup must take the
  // out-of-range path.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(none.tuple_type(i), typeid(void));
    EXPECT_EQ(none.tuple_element(i), nullptr);
  }
}

// Copying, moving, assigning and destroying values that hold an empty tuple must never free a
// holder twice or leave a value pointing at a freed one.
TEST(AnyTest, EmptyTupleValuesSurviveCopiesMovesAndAssignments) {
  // Captureless lambdas convert to plain function pointers, so each case can run in its own scope
  // and destroy its values before the checks that follow.
  struct Case {
    const char* name;
    void (*use)();
  };
  const Case cases[] = {
      {"copy construct, destroy both",
       [] {
         any a(std::tuple<>{});
         any b(a);
       }},
      {"copy assign over a value",
       [] {
         any a(std::tuple<>{});
         any b(std::tuple<int>(1));
         b = a;
         b = std::tuple<int>(2);
       }},
      {"move and assign over itself",
       [] {
         any a(std::tuple<>{});
         any b(std::move(a));
         b = std::tuple<>();
         any& alias = b;
         b = alias;
       }},
      {"value replaced by an empty tuple",
       [] {
         any a(std::make_tuple(std::string(64, 'x')));
         a = std::tuple<>();
         any c;
         c = a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    // After each case, a fresh empty-tuple value must still report its type and size and must
    // still cast.
    any after(std::tuple<>{});
    EXPECT_EQ(after.type(), typeid(std::tuple<>));
    EXPECT_EQ(after.tuple_size(), 0u);
    EXPECT_NE(qorv::any_cast<std::tuple<>>(&after), nullptr);
  }
}

TEST(AnyTest, ConstReferenceAndValueFormsLookAlike) {
  const std::tuple<int, unsigned long> tuple(3, 4ul);
  any from_reference(tuple);
  any from_value(std::tuple<int, unsigned long>(3, 4ul));
  EXPECT_EQ(from_reference.type(), from_value.type());
  ASSERT_EQ(from_reference.tuple_size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(from_reference.tuple_type(i), from_value.tuple_type(i));
  }
  EXPECT_EQ(from_value.tuple_type(1), typeid(unsigned long));
  // The element address is untyped, so the test casts it to the element type that tuple_type
  // reported.
  EXPECT_EQ(*static_cast<unsigned long*>(from_reference.tuple_element(1)), 4ul);
  // The constant-reference form holds its own copy.
  EXPECT_NE(from_reference.tuple_element(0), &std::get<0>(tuple));
}

TEST(AnyTest, TupleOfReferencesPointsAtTheReferredObjectAlsoInItsClone) {
  int number = 9;
  any refs{std::tuple<int&>(number)};
  EXPECT_EQ(refs.type(), typeid(std::tuple<int&>));
  // The element type is reported without the reference, and the element address is that of the
  // referred object rather than of a slot inside the value.
  EXPECT_EQ(refs.tuple_type(0), typeid(int));
  EXPECT_EQ(refs.tuple_element(0), &number);
  any clone(refs);
  EXPECT_EQ(clone.tuple_element(0), &number);
}

TEST(AnyTest, AssignmentInstallsTheNewValueBeforeDestroyingTheOld) {
  // Records what the value it belongs to holds at the moment it is destroyed.
  struct Witness {
    any* owner;
    const std::type_info** seen;
    ~Witness() {
      // A null owner makes the destructor do nothing, so the temporaries made while storing the
      // witness record nothing.
      if (owner != nullptr) *seen = &owner->type();
    }
  };
  any value;
  const std::type_info* seen = nullptr;
  value = std::tuple<Witness>(Witness{nullptr, &seen});
  // Owner and target are set only after the witness is stored, so only the held copy reports when
  // it is destroyed.
  std::get<0>(*qorv::any_cast<std::tuple<Witness>>(&value)).owner = &value;
  std::get<0>(*qorv::any_cast<std::tuple<Witness>>(&value)).seen = &seen;

  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("x"));
  value = std::tuple<std::exception_ptr>(std::move(error));
  // Moving an exception_ptr leaves the source null, so the error now lives only in the assigned
  // value.
  EXPECT_EQ(error, nullptr);
  ASSERT_NE(seen, nullptr);
  // The witness was destroyed while the value already held the exception tuple, which proves the
  // new value was installed first.
  EXPECT_EQ(*seen, typeid(std::tuple<std::exception_ptr>));
}

// A tuple small enough to live in the value's own storage, one too large for it, and one whose move
// may throw (kept on the heap so that moving a value cannot fail): every copy and move must read
// its elements from its own tuple, never from the one it came from.
template <typename Tuple>
void ExpectElementsFollowTheValue(const Tuple& tuple) {
  const auto first_of = [](any& value) -> const void* {
    // Reads the address of the first element through an exact any_cast, to compare with what
    // tuple_element reports for the same value.
    return &std::get<0>(*qorv::any_cast<Tuple>(&value));
  };
  any source(tuple);
  EXPECT_EQ(source.tuple_element(0), first_of(source));

  any copy(source);
  EXPECT_EQ(copy.tuple_element(0), first_of(copy));
  EXPECT_EQ(*qorv::any_cast<Tuple>(&copy), tuple);

  any moved(std::move(copy));
  // The moved-from value must be empty, so its type is void and it owns nothing.
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
  EXPECT_EQ(moved.tuple_element(0), first_of(moved));
  EXPECT_EQ(*qorv::any_cast<Tuple>(&moved), tuple);

  any assigned(std::tuple<int>(1));
  assigned = moved;
  EXPECT_EQ(assigned.tuple_element(0), first_of(assigned));
  any move_assigned(std::tuple<int>(1));
  move_assigned = std::move(assigned);
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(move_assigned.tuple_element(0), first_of(move_assigned));
  EXPECT_EQ(*qorv::any_cast<Tuple>(&move_assigned), tuple);

  any& alias = move_assigned;
  // Self-move and self-copy through an alias must leave the tuple unchanged.
  move_assigned = std::move(alias);
  move_assigned = alias;
  EXPECT_EQ(*qorv::any_cast<Tuple>(&move_assigned), tuple);
}

struct MayThrowOnMove {
  MayThrowOnMove() = default;
  MayThrowOnMove(const MayThrowOnMove&) = default;
  // The move copies the text and is declared able to throw, which puts this tuple in the case
  // where moving may fail.
  MayThrowOnMove(MayThrowOnMove&& other) noexcept(false) : text(other.text) {}
  bool operator==(const MayThrowOnMove& other) const { return text == other.text; }
  std::string text = "kept";
};

TEST(AnyTest, ElementsFollowEveryCopyAndMoveOfTheValue) {
  {
    SCOPED_TRACE("small");
    ExpectElementsFollowTheValue(std::make_tuple(std::string("short"), 7));
  }
  {
    SCOPED_TRACE("large");
    std::array<char, 256> block{};
    block.fill('b');
    ExpectElementsFollowTheValue(std::make_tuple(block, std::string(100, 'x')));
  }
  {
    SCOPED_TRACE("move may throw");
    ExpectElementsFollowTheValue(std::make_tuple(MayThrowOnMove()));
  }
}

TEST(AnyTest, CloningSharesTheResponseObject) {
  auto response = std::make_shared<std::string>("body");
  any value(std::make_tuple(response, 0));
  // The count of 2 is the local pointer plus the copy held in the value. A clone adds a third
  // owner, and destroying the clone gives it back.
  EXPECT_EQ(response.use_count(), 2);
  {
    any clone(value);
    EXPECT_EQ(response.use_count(), 3);
  }
  EXPECT_EQ(response.use_count(), 2);
}

TEST(AnyTest, AnyCastMatchesTheExactTupleAndReportsAMissOnStandardOutput) {
  any value(std::tuple<int>(5));
  testing::internal::CaptureStdout();
  // A null pointer and a hit print nothing. Only the two misses below write a line, and each line
  // names the held type and then the requested type.
  EXPECT_EQ(qorv::any_cast<std::tuple<int>>(nullptr), nullptr);
  auto* hit = qorv::any_cast<std::tuple<int>>(&value);
  auto* miss = qorv::any_cast<std::tuple<long>>(&value);
  any empty;
  auto* empty_miss = qorv::any_cast<std::tuple<int>>(&empty);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(std::get<0>(*hit), 5);
  EXPECT_EQ(miss, nullptr);
  EXPECT_EQ(empty_miss, nullptr);
  EXPECT_EQ(out,
            "any_cast from St5tupleIJiEE to St5tupleIJlEE\n"
            "any_cast from v to St5tupleIJiEE\n");
}

}  // namespace

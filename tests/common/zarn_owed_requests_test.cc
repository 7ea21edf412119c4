#include "common/zarn_owed_requests.h"

#include <gtest/gtest.h>

namespace {

using Gate = ZarnOwedRequests::Gate;

// A request's id may come back for a newer request once the older one has gone: the older
// one's result and end must not take the newer one out, nor its cancel's gate.
TEST(ZarnOwedRequestsTest, TheEndOfAnOlderRequestLeavesANewerOneOfTheSameId) {
  ZarnOwedRequests requests;
  const Gate older = requests.Add(7);
  const Gate newer = requests.Add(7);
  EXPECT_FALSE(requests.Tell(7, older));
  requests.End(7, older);
  const ZarnOwedRequests::Taken taken = requests.Take(7);
  EXPECT_EQ(taken.gate, newer);
  EXPECT_TRUE(taken.owed);
  EXPECT_EQ(requests.Take(7).gate, nullptr);
}

// A request's result and its cancel meet at the table. A cancel first takes the request out, and
// its result is not told. A result first is told; a cancel meanwhile gets the gate to wait for
// the report but owes no task cancel (the library may have reused the id); once the report is
// over the id is nothing of the application's. A cleared request has nothing either.
TEST(ZarnOwedRequestsTest, AResultAndACancelOfOneRequestExcludeEachOther) {
  ZarnOwedRequests requests;
  const Gate cancelled = requests.Add(1);
  EXPECT_TRUE(requests.Take(1).owed);
  EXPECT_FALSE(requests.Tell(1, cancelled));

  const Gate reported = requests.Add(2);
  EXPECT_TRUE(requests.Tell(2, reported));
  EXPECT_FALSE(requests.Tell(2, reported)) << "a result is told once";
  const ZarnOwedRequests::Taken during = requests.Take(2);
  EXPECT_EQ(during.gate, reported);
  EXPECT_FALSE(during.owed);
  requests.End(2, reported);
  EXPECT_EQ(requests.Take(2).gate, nullptr);

  const Gate cleared = requests.Add(3);
  requests.Clear();
  EXPECT_EQ(requests.Take(3).gate, nullptr);
  EXPECT_FALSE(requests.Tell(3, cleared));
}

// The entry of a request that is no longer owed serves the next one: the next one is found under
// its own id alone, however the older one went.
TEST(ZarnOwedRequestsTest, ARequestAfterOneThatWentIsFoundUnderItsOwnIdOnly) {
  struct Case {
    const char* name;
    bool cancelled;  // the older request was taken out by a cancel, else it was told and ended
  };
  const Case cases[] = {{"after an end", false}, {"after a cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnOwedRequests requests;
    const Gate older = requests.Add(1);
    if (c.cancelled) {
      EXPECT_EQ(requests.Take(1).gate, older);
    } else {
      EXPECT_TRUE(requests.Tell(1, older));
      requests.End(1, older);
    }
    const Gate newer = requests.Add(2);
    EXPECT_NE(newer, older);
    EXPECT_EQ(requests.Take(1).gate, nullptr);
    EXPECT_EQ(requests.Take(2).gate, newer);
    EXPECT_EQ(requests.Take(2).gate, nullptr);
  }
}

}  // namespace

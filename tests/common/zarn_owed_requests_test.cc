#include "common/zarn_owed_requests.h"

#include <gtest/gtest.h>

namespace {

// A request's id may come back for a newer request once the older one has gone: the older
// one's end must not take the newer one out, nor its cancel's gate.
TEST(ZarnOwedRequestsTest, TheEndOfAnOlderRequestLeavesANewerOneOfTheSameId) {
  ZarnOwedRequests requests;
  const ZarnOwedRequests::Gate older = requests.Add(7);
  const ZarnOwedRequests::Gate newer = requests.Add(7);
  EXPECT_FALSE(requests.End(7, older));
  EXPECT_EQ(requests.Take(7), newer);
  EXPECT_EQ(requests.Take(7), nullptr);
}

TEST(ZarnOwedRequestsTest, AnEndedOrClearedRequestHasNothingToCancel) {
  ZarnOwedRequests requests;
  const ZarnOwedRequests::Gate ended = requests.Add(1);
  const ZarnOwedRequests::Gate cleared = requests.Add(2);
  EXPECT_TRUE(requests.End(1, ended));
  EXPECT_EQ(requests.Take(1), nullptr);
  requests.Clear();
  EXPECT_EQ(requests.Take(2), nullptr);
  EXPECT_FALSE(requests.End(2, cleared));
}

// A request's result and its cancel meet at the table: whichever comes first has it, and the
// other finds nothing, so a cancelled request is not reported and a reported one not cancelled.
TEST(ZarnOwedRequestsTest, AResultAndACancelOfOneRequestExcludeEachOther) {
  ZarnOwedRequests requests;
  const ZarnOwedRequests::Gate cancelled = requests.Add(1);
  EXPECT_EQ(requests.Take(1), cancelled);
  EXPECT_FALSE(requests.End(1, cancelled));
  const ZarnOwedRequests::Gate reported = requests.Add(2);
  EXPECT_TRUE(requests.End(2, reported));
  EXPECT_EQ(requests.Take(2), nullptr);
}

// The entry of a request that is no longer owed serves the next one: the next one is found under
// its own id alone, however the older one went.
TEST(ZarnOwedRequestsTest, ARequestAfterOneThatWentIsFoundUnderItsOwnIdOnly) {
  struct Case {
    const char* name;
    bool cancelled;  // the older request was taken out by a cancel, else it ended
  };
  const Case cases[] = {{"after an end", false}, {"after a cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnOwedRequests requests;
    const ZarnOwedRequests::Gate older = requests.Add(1);
    if (c.cancelled) {
      EXPECT_EQ(requests.Take(1), older);
    } else {
      requests.End(1, older);
    }
    const ZarnOwedRequests::Gate newer = requests.Add(2);
    EXPECT_NE(newer, older);
    EXPECT_EQ(requests.Take(1), nullptr);
    EXPECT_EQ(requests.Take(2), newer);
    EXPECT_EQ(requests.Take(2), nullptr);
  }
}

}  // namespace

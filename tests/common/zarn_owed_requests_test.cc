#include "common/zarn_owed_requests.h"

#include <gtest/gtest.h>

namespace {

// A request's id may come back for a newer request once the older one has gone: the older
// one's end must not take the newer one out, nor its cancel's gate.
TEST(ZarnOwedRequestsTest, TheEndOfAnOlderRequestLeavesANewerOneOfTheSameId) {
  ZarnOwedRequests requests;
  const ZarnOwedRequests::Gate older = requests.Add(7);
  const ZarnOwedRequests::Gate newer = requests.Add(7);
  requests.End(7, older);
  EXPECT_EQ(requests.Take(7), newer);
  EXPECT_EQ(requests.Take(7), nullptr);
}

TEST(ZarnOwedRequestsTest, AnEndedOrClearedRequestHasNothingToCancel) {
  ZarnOwedRequests requests;
  const ZarnOwedRequests::Gate ended = requests.Add(1);
  requests.Add(2);
  requests.End(1, ended);
  EXPECT_EQ(requests.Take(1), nullptr);
  requests.Clear();
  EXPECT_EQ(requests.Take(2), nullptr);
}

}  // namespace

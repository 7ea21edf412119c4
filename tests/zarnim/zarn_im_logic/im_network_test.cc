/*
 * Tests the IM network adapter against the fake service: raw requests and the fields they carry,
 * an adapter whose network object could not be created, session updates, uins and subscriptions,
 * pushes routed by application id and subscription, and responses returned to the adapter that
 * sent them. ImAdapter fits the adapter to the shared NetworkAdapterContract typed suite,
 * instantiated at the end. The fake service is one shared instance, so each test starts by
 * resetting it.
 */
#include "zarnim/zarn_im_logic/im_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/request_info.h"
#include "tests/support/capture_appender.h"
#include "tests/support/network_adapter_contract.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::Always;

constexpr char kAppId[] = "app-1";

// The traits the contract suite reads: the network type, its application id, the source path its
// trace lines must name, a factory and a send.
struct ImAdapter {
  using Network = ImNetwork;
  static constexpr const char* kAppId = ::kAppId;
  static constexpr const char* kSource = "zarn_im_logic/im_network";
  // `attach` is passed through unchanged as the second constructor argument of ImNetwork.
  static std::unique_ptr<Network> Make(bool attach) {
    return std::make_unique<ImNetwork>(kAppId, attach);
  }
  static unsigned int Send(Network& network, unsigned int cmdid, const std::string& body,
                           zarn_common::ResponseFunction response) {
    // Builds request info for the given cmdid with cgi "/cgi" and the body, and returns the task
    // id that SendAppRequestBase gives back.
    return network.SendAppRequestBase(zarn_common::make_request_info(cmdid, "/cgi", body, 0, 1),
                                      std::move(response));
  }
};

class ImNetworkTest : public ::testing::Test {
 protected:
  // Without the reset, requests, calls, answers and failure switches recorded by one test would
  // still be there in the next.
  void SetUp() override { service().Reset(); }
  FakeService& service() { return FakeService::Instance(); }

  // Collects what each response function it hands out receives; tests wait on it before reading
  // what the service recorded.
  zarn_test::ResponseRecorder responses_;
};

TEST_F(ImNetworkTest, RawRequestCarriesTimeoutAndCryptoButNeverTheNetworkType) {
  service().AnswerCgi(kAppId, "/app/raw", FakeReply::Response("r"));
  ImNetwork network(kAppId);
  ImAppRequest request;
  request.set_cmdid(4242);
  request.set_url("/app/raw");
  request.set_crypto_algo(5);
  // 77 appears in no other field, so the loop at the end can show that the network type was copied
  // into none of them.
  request.set_nettype(77);
  // A body of five bytes that starts with a NUL, so it must be carried by length and not as a C
  // string.
  request.set_body(std::string("\0body", 5));
  request.set_timeout(30000);
  const unsigned int taskid = network.SendAppRequest(request, responses_.Function());
  ASSERT_TRUE(responses_.WaitForSize(1));
  const auto requests = service().Requests(kAppId);
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.taskid, taskid);
  EXPECT_EQ(r.cmdid, 4242u);
  EXPECT_EQ(r.cgi, "/app/raw");
  EXPECT_EQ(r.crypto_algo, 5u);
  EXPECT_EQ(r.timeout, 30000u);
  EXPECT_EQ(r.flags, 2u);
  EXPECT_EQ(r.body, request.body());
  // Every numeric field the service saw is checked against the network type's value.
  for (unsigned int field : {r.cmdid, r.timeout, r.flags, r.crypto_algo}) EXPECT_NE(field, 77u);
}

TEST_F(ImNetworkTest, WithoutANetworkObjectRawRequestsAndSessionsGoNowhere) {
  zarn_test::CaptureAppender capture(0);
  // Creation fails only while the adapter is built; turning it back on afterwards shows that later
  // calls still find no network object.
  service().SetCreateFails(true);
  ImNetwork network(kAppId);
  service().SetCreateFails(false);
  // A task id of 0 stands for a request that was never sent.
  EXPECT_EQ(network.SendAppRequest(ImAppRequest(), responses_.Function()), 0u);
  network.UpdateSession("session");
  // Unsubscribing writes its trace and nothing else.
  capture.clear();
  const unsigned int ids[] = {3490};
  network.UnsubscribeNotifyCmdids(ids, 1);
  EXPECT_FALSE(capture.lines().empty());
  for (const auto& line : capture.lines()) EXPECT_EQ(line.function, "UnsubscribeNotifyCmdids");
  EXPECT_TRUE(service().Requests().empty());
  EXPECT_TRUE(service().Calls().empty());
}

TEST_F(ImNetworkTest, SessionSubscriptionsAndUinsGoToTheOwnNetworkObject) {
  zarn_test::CaptureAppender capture(0);
  service().SetUins(kAppId, 11, 12);
  ImNetwork network(kAppId);
  // Nineteen bytes with a leading 0x01 and an embedded NUL: the session must arrive byte for byte,
  // and its text must never reach the log.
  const std::string session("\x01secret-session\0key", 19);
  network.UpdateSession(session);
  const auto updates = service().Calls(FakeCall::Op::kUpdateSession);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].appid, kAppId);
  EXPECT_EQ(updates[0].bytes, session);
  EXPECT_EQ(updates[0].kind, 3);
  EXPECT_FALSE(capture.contains("secret-session"));
  // The uins come from what the service was given for this application id, 11 and 12.
  EXPECT_EQ(network.GetRealUin(), 11u);
  EXPECT_EQ(network.GetShowUin(), 12u);

  const unsigned int notify[] = {3490, 3491};
  const unsigned int types[] = {1};
  network.SubscribeNotifyCmdids(notify, 2);
  network.SubscribeSyncMessageTypes(types, 1);
  EXPECT_EQ(service().NotifySubscriptions(kAppId), (std::set<unsigned int>{3490, 3491}));
  EXPECT_EQ(service().SyncSubscriptions(kAppId), (std::set<unsigned int>{1}));
  // A count of 1 removes only the first id, so 3491 stays subscribed.
  network.UnsubscribeNotifyCmdids(notify, 1);
  network.UnsubscribeSyncMessageTypes(types, 1);
  EXPECT_EQ(service().NotifySubscriptions(kAppId), (std::set<unsigned int>{3491}));
  EXPECT_TRUE(service().SyncSubscriptions(kAppId).empty());
}

// Pushes reach the adapter of their application id, and only for what it subscribed.
TEST_F(ImNetworkTest, PushesFollowTheSubscriptionsOfTheirApplicationId) {
  ImNetwork network(kAppId);
  ImNetwork other("app-2");
  zarn_test::SignalListener listener;
  zarn_test::SignalListener other_listener;
  network.sync_message_signal_.connect(&listener, &zarn_test::SignalListener::OnSync);
  network.notify_signal_.connect(&listener, &zarn_test::SignalListener::OnNotify);
  other.notify_signal_.connect(&other_listener, &zarn_test::SignalListener::OnNotify);
  other.sync_message_signal_.connect(&other_listener, &zarn_test::SignalListener::OnSync);
  const unsigned int subscribed[] = {3490};
  network.SubscribeNotifyCmdids(subscribed, 1);
  network.SubscribeSyncMessageTypes(subscribed, 1);
  // The push for the unsubscribed 3491 is sent first, so a leak would show up ahead of the two
  // expected events.
  service().PushNotify(kAppId, 3491, "unsubscribed");
  service().PushSyncMessage(kAppId, 3490, "s");
  service().PushNotify(kAppId, 3490, "n");
  ASSERT_TRUE(listener.WaitForSize(2));
  // Waiting until the service is idle as well lets any stray push arrive before the events of both
  // listeners are compared.
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(listener.Events(), (std::vector<std::string>{"sync 3490 s", "notify 3490 n"}));
  EXPECT_TRUE(other_listener.Events().empty());
}

// Two adapters of one application id: each response reaches the adapter that sent it.
TEST_F(ImNetworkTest, AdaptersOfOneApplicationIdKeepTheirOwnTasks) {
  // Each reply echoes its request body, so the text a recorder receives names the adapter that
  // sent it.
  service().AnswerOthers(kAppId, [](const FakeRequest& r) { return FakeReply::Response(r.body); });
  ImNetwork first(kAppId);
  ImNetwork second(kAppId);
  EXPECT_EQ(service().NetworkCount(kAppId), 2u);
  zarn_test::ResponseRecorder second_responses;
  ImAdapter::Send(first, 1, "first", responses_.Function());
  ImAdapter::Send(second, 1, "second", second_responses.Function());
  ASSERT_TRUE(responses_.WaitForSize(1));
  ASSERT_TRUE(second_responses.WaitForSize(1));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.Events(), (std::vector<std::pair<int, std::string>>{{0, "first"}}));
  EXPECT_EQ(second_responses.Events(), (std::vector<std::pair<int, std::string>>{{0, "second"}}));
}

}  // namespace

namespace zarn_test {
// Runs every test of the contract suite on ImAdapter under the prefix Im.
INSTANTIATE_TYPED_TEST_SUITE_P(Im, NetworkAdapterContract, ImAdapter);
}  // namespace zarn_test

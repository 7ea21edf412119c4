#include "common/zarn_network_relay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Notes the notices it hears.
class HeardNotices : public ZarnNetworkCallback {
 public:
  void OnReceiveResponse(unsigned int, int, const char*, unsigned int) override {}
  void OnReceiveNotify(unsigned int cmdid, const char*, unsigned int) override {
    cmdids.push_back(cmdid);
  }
  void OnReceiveSyncMessage(unsigned int, const char*, unsigned int) override {}
  void OnAppSessionTimeout() override {}
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override {}
  void OnReportClientIDKeyValueEnd(unsigned int, int) override {}

  std::vector<unsigned int> cmdids;
};

// A relay back from the pool is the one a network object that is gone may still report through:
// until the adapter that takes it attaches (once it is whole), such a late report reaches nobody.
TEST(ZarnNetworkRelayTest, ARelayFromThePoolForwardsNothingUntilAttached) {
  HeardNotices first;
  HeardNotices second;
  ZarnNetworkRelay* relay = ZarnNetworkRelay::Acquire();
  relay->Attach(&first);
  relay->OnReceiveNotify(1, "", 0);
  ZarnNetworkRelay::Release(relay);

  ZarnNetworkRelay* again = ZarnNetworkRelay::Acquire();
  ASSERT_EQ(again, relay);           // the pool serves the relay just released
  relay->OnReceiveNotify(2, "", 0);  // the old network object's late report
  again->Attach(&second);
  again->OnReceiveNotify(3, "", 0);
  ZarnNetworkRelay::Release(again);

  EXPECT_EQ(first.cmdids, std::vector<unsigned int>{1});
  EXPECT_EQ(second.cmdids, std::vector<unsigned int>{3});
}

}  // namespace

/*
 * Tests ZarnDevNetwork in two ways. It runs the shared NetworkAdapterContract typed suite through
 * DevAdapter, which builds the network and sends through it. It also checks that SendBody refuses
 * lengths of 2^32 bytes and more, returning 0 and logging the length, with nothing reaching
 * FakeService, while a 100-byte body arrives unchanged.
 */
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/request_info.h"
#include "tests/support/capture_appender.h"
#include "tests/support/network_adapter_contract.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeService;

// Gives the contract suite the network type, the source path expected in log lines, and hooks to
// build and send.
struct DevAdapter {
  using Network = ZarnDevNetwork;
  static constexpr const char* kAppId = "";
  static constexpr const char* kSource = "zarn_dev_logic/zarn_dev_network";
  static std::unique_ptr<Network> Make(bool attach) {
    return std::make_unique<ZarnDevNetwork>(attach);
  }
  static unsigned int Send(Network& network, unsigned int cmdid, const std::string& body,
                           zarn_common::ResponseFunction response) {
    return network.SendRequest(zarn_common::make_request_info(cmdid, "", body, 0, 1),
                               std::move(response));
  }
};

TEST(ZarnDevNetworkTest, ABodyTheDescriptorCannotCarryIsRefused) {
  FakeService& service = FakeService::Instance();
  // The service is reached through Instance, so Reset keeps earlier tests' requests out of the
  // counts checked below.
  service.Reset();
  zarn_test::CaptureAppender capture(4);
  zarn_test::ResponseRecorder responses;
  ZarnDevNetwork network;
  // Never read: the length is refused before anything is sent.
  const char body[] = "x";
  // The first length is exactly 2^32 and the second is past it.
  for (std::size_t length : {std::size_t{1} << 32, (std::size_t{1} << 32) + 5}) {
    SCOPED_TRACE(length);
    // Clearing here makes the contains check see only the line for this length.
    capture.clear();
    EXPECT_EQ(network.SendBody(2001, "/cgi", body, length, 3, responses.Function()), 0u);
    EXPECT_TRUE(capture.contains("body of " + std::to_string(length) + " bytes is too long"));
  }
  EXPECT_TRUE(service.Requests().empty());
  // A body that fits goes out whole.
  const std::string small(100, 'y');
  ASSERT_NE(network.SendBody(2001, "/cgi", small.data(), small.size(), 3, responses.Function()),
            0u);
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].body, small);
}

}  // namespace

namespace zarn_test {
// Runs every contract test with DevAdapter under the Dev prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(Dev, NetworkAdapterContract, DevAdapter);
}  // namespace zarn_test

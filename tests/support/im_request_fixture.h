#ifndef TESTS_SUPPORT_IM_REQUEST_FIXTURE_H_
#define TESTS_SUPPORT_IM_REQUEST_FIXTURE_H_

// The fixture of the IM request units' tests: an account in a scratch directory and a network
// adapter of one application id on the fake service, and a wait for the replies' handlers.

#include <gtest/gtest.h>

#include "qorv/executor.h"
#include "tests/support/temp_dir.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_transport/im_account.h"
#include "zarnim/zarn_im_transport/im_manager.h"
#include "zarnim/zarn_im_transport/im_network.h"

namespace zarn_test {

constexpr char kImUnitAppId[] = "app-im-units";

class ImRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }

  static zarn_network::FakeService& service() { return zarn_network::FakeService::Instance(); }

  // Waits until the replies sent so far were delivered and the default executor, which runs
  // the units' reply handlers, and the request executor, which runs their bodies and the
  // continuations of their promises, have nothing left to do.
  static void Settle() {
    ASSERT_TRUE(service().WaitIdle());
    get_im_executor()->get_looper()->wait_idle();
    qorv::get_default_executor()->get_looper()->wait_idle();
    get_im_executor()->get_looper()->wait_idle();
  }

  TempDir dir_;
  ImAccount account_{dir_.file("im_account.ini")};
  ImNetwork network_{kImUnitAppId};
};

// The same with a logged-in account: the units send its uin.
class ImUnitTest : public ImRequestTest {
 protected:
  static constexpr const char* kAppId = kImUnitAppId;

  void SetUp() override {
    ImRequestTest::SetUp();
    account_.Set(kImKeyZarnImUin, "4242");
    account_.Commit();
  }
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_REQUEST_FIXTURE_H_

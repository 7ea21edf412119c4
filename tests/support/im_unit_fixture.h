#ifndef TESTS_SUPPORT_IM_UNIT_FIXTURE_H_
#define TESTS_SUPPORT_IM_UNIT_FIXTURE_H_

// The fixture of the IM request units' tests: an account of its own in a temporary directory,
// a network adapter of one application id on the fake service, and a wait until the replies
// sent so far have been handled.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qorv/executor.h"
#include "tests/support/temp_dir.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_network.h"

namespace zarn_test {

class ImUnitTest : public ::testing::Test {
 protected:
  static constexpr char kAppId[] = "wx-app-units";

  void SetUp() override {
    service().Reset();
    account_->Set(kImKeyZarnImUin, "4242");
    account_->Commit();
  }

  static zarn_network::FakeService& service() { return zarn_network::FakeService::Instance(); }

  // Lets the replies delivered so far and the continuations they queued on the default and the
  // request executor run.
  static void Settle() {
    ASSERT_TRUE(service().WaitIdle());
    qorv::get_default_executor()->get_looper()->wait_idle();
    get_im_executor()->get_looper()->wait_idle();
  }

  TempDir dir_;
  std::unique_ptr<ImAccount> account_ = std::make_unique<ImAccount>(dir_.file("im_account.ini"));
  ImNetwork network_{kAppId};
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_UNIT_FIXTURE_H_

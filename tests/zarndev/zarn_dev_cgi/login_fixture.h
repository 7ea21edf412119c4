#ifndef TESTS_ZARNDEV_ZARN_DEV_CGI_LOGIN_FIXTURE_H_
#define TESTS_ZARNDEV_ZARN_DEV_CGI_LOGIN_FIXTURE_H_

// The fixture of the login request units' tests: an account with a device identity, a network
// adapter on the fake service, the start parameters, and a way to watch a login's result.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorv/base64.h"
#include "qorv/executor.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/held_executor.h"
#include "tests/support/promise_result.h"
#include "tests/support/scratch_dev_account.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/zarn_dev_transport/zarn_dev_account.h"
#include "zarndev/zarn_dev_transport/zarn_dev_manager.h"
#include "zarndev/zarn_dev_transport/zarn_dev_network.h"

namespace zarn_test {

constexpr char kSavedAutoAuthKey[] = "saved-auto-auth-key";
constexpr char kSignature[] = "device-signature-bytes";

// What a login resolved with, whichever unit made it.
struct LoginOutcome {
  int code = 0;
  std::string zarn_sn;
  std::string zarn_id;
  std::string zarn_token;
};

// A login's promise with a continuation that catches its (code, result).
struct WatchedLogin {
  qorv::promise promise;
  std::function<std::optional<LoginOutcome>()> wait;
  std::function<int()> runs;
};

template <typename Result>
WatchedLogin WatchLogin(qorv::promise p) {
  auto result = std::make_shared<PromiseResult<int, Result>>();
  result->Watch(p);
  return WatchedLogin{p,
                      [result]() -> std::optional<LoginOutcome> {
                        const auto got = result->Wait();
                        if (!got) return std::nullopt;
                        const Result& r = std::get<1>(*got);
                        return LoginOutcome{std::get<0>(*got), r.zarn_sn, r.zarn_id, r.zarn_token};
                      },
                      [result] { return result->runs(); }};
}

class LoginUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAccount("dev_account.ini");
    param_.set_zarn_product_id(1234);
    param_.set_zarn_sn("SN-0001");
    param_.set_zarn_id("zid_param");
    param_.set_zarn_token("param-token");
    param_.set_device_auth_type(2);
    param_.set_device_signature_version(7);
    param_.set_device_signature_timestamp(1700000000u);
    param_.set_device_signature(qorv::base64_encode(kSignature));
  }

  // Forgets the fake service's records and starts over with an account in the file `name`
  // that holds a device identity, a uin and an automatic-login key.
  void ResetAccount(const std::string& name) {
    service().Reset();
    account_.Reset(name);
    account_->Set(kZarnDevKeyZarnUin, "4242");
    account_->Set(kZarnDevKeyAutoauthKey, qorv::base64_encode(kSavedAutoAuthKey));
    account_->Commit();
  }

  static zarn_network::FakeService& service() { return zarn_network::FakeService::Instance(); }
  const std::string& AccountPath() const { return account_.path(); }

  // Waits until the replies sent so far were delivered and the default executor, which runs
  // the reply handlers, and the device executor, which runs the login's own continuations,
  // have nothing left to do.
  static void WaitForHandlers() {
    ASSERT_TRUE(service().WaitIdle());
    qorv::get_default_executor()->get_looper()->wait_idle();
    get_dev_executor()->get_looper()->wait_idle();
  }

  ScratchDevAccount account_;
  ZarnDevNetwork network_;
  ZarnAppInterface* app_ = GetZarnAppInterface();
  ZarnDevInitParameter param_;
};

}  // namespace zarn_test

#endif  // TESTS_ZARNDEV_ZARN_DEV_CGI_LOGIN_FIXTURE_H_

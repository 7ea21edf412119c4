// The reply to the automatic login, through the unit's whole continuation path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/login_target.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_auto_auth.h"

namespace {

// kResultHasSn is false here; the IoT binding's target sets it to true.
struct AutoAuth
    : zarn_fuzz::UnifiedLogin<zarndev::ZarnDevAutoAuthRequest, zarndev::ZarnDevAutoAuthResponse> {
  static constexpr bool kResultHasSn = false;

  // Unlike the binding's Send, this one passes no login parameters.
  static qorv::promise Send(ZarnAppInterface* app, ZarnDevNetwork* network,
                            ZarnDevAccount* account) {
    return ZarnAutoAuthAsync(app, network, account);
  }
};

}  // namespace

// The seeds are the login replies that LoginSeeds builds for the automatic login's command id.
std::vector<std::string> zarn_fuzz::Seeds() { return LoginSeeds(zarn_test::kAutoAuthCmdid); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::CheckLoginInput<AutoAuth>(zarn_fuzz::Bytes(data, size));
  return 0;
}

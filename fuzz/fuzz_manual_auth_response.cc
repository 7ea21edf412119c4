// The reply to the manual login, through the unit's whole continuation path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/login_target.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_manual_auth.h"

namespace {

struct ManualAuth : zarn_fuzz::UnifiedLogin<zarndev::ZarnDevManualAuthRequest,
                                            zarndev::ZarnDevManualAuthResponse> {
  static constexpr bool kResultHasSn = true;

  static qorv::promise Send(ZarnAppInterface* app, ZarnDevNetwork* network,
                            ZarnDevAccount* account) {
    return ZarnManualAuthAsync(app, network, account, zarn_fuzz::LoginParameters());
  }
};

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() { return LoginSeeds(zarn_test::kManualAuthCmdid); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::CheckLoginInput<ManualAuth>(zarn_fuzz::Bytes(data, size));
  return 0;
}

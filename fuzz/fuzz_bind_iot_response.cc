// The reply to the IoT binding, through the unit's whole continuation path; the binding keeps
// its session and account parts at the top of the reply and adds the export id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/login_target.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_bind_iot.h"

namespace {

struct BindIot {
  using Request = zarndev::ZarnDevBindIotDeviceRequest;
  using Response = zarndev::ZarnDevBindIotDeviceResponse;
  static constexpr bool kResultHasSn = true;

  static qorv::promise Send(ZarnAppInterface* app, ZarnDevNetwork* network,
                            ZarnDevAccount* account) {
    return ZarnBindIotAsync(app, network, account, zarn_fuzz::LoginParameters());
  }
  static const zarndev::AuthSectResponse& Auth(const Response& r) { return r.authsectresponse(); }
  static const zarndev::AcctSectResponse& Acct(const Response& r) { return r.acctsectresponse(); }
  static std::string ClientKey(const Request& r) { return r.genskeyclirdmkey(); }
  static std::string ExportId(const Response& r) { return r.exportid(); }
};

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() { return LoginSeeds(zarn_test::kBindIotCmdid); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::CheckLoginInput<BindIot>(zarn_fuzz::Bytes(data, size));
  return 0;
}

// The logout response as the request layer reads it, through the unit's whole continuation
// path: adapter report, request-layer parse, the unit's handler, its promise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/device_harness.h"
#include "zarn_dev.pb.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_logout.h"

namespace {

std::string Response(int ret, const std::string& errmsg) {
  zarndev::ZarnDevLogoutResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  response.mutable_baseresponse()->set_errmsg(errmsg);
  return response.SerializeAsString();
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {
      "",
      Response(0, ""),
      Response(-1, "server says no"),
      Response(-2147483647 - 1, std::string("\0\xff%_%@", 6)),
      Response(7, "unknown field follows") + std::string("\x78\x05", 2),  // field 15, varint 5
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::DeviceHarness& harness = zarn_fuzz::DeviceHarness::Instance();
  const std::string bytes = zarn_fuzz::Bytes(data, size);
  const auto [code] = harness.Answer<int>(
      [&] { return ZarnDevLogoutAsync(harness.network(), harness.account()); }, bytes);
  // An independent reading: the server's return code, or 1 for a reply that does not parse.
  zarndev::ZarnDevLogoutResponse response;
  const bool parsed = response.ParseFromString(bytes);
  if (parsed) {
    ZARN_FUZZ_CHECK_PARSED(response);
    ZARN_FUZZ_CHECK_PARSED(response.baseresponse());
  }
  const int expected = parsed ? response.baseresponse().ret() : 1;
  ZARN_FUZZ_CHECK(code == expected,
                  "resolved " + std::to_string(code) + ", expected " + std::to_string(expected));
  return 0;
}

// The reply to an application's own device request: the request layer hands the bytes back
// unparsed, whatever they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/device_harness.h"
#include "zarn_dev_api.pb.h"
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"

// The seeds cover an empty reply, plain text, bytes holding a NUL and 0xff, and a serialized
// ZarnDevResponse. The last one's bytes must also come back whole as the body, not unpacked.
std::vector<std::string> zarn_fuzz::Seeds() {
  ZarnDevResponse nested;
  nested.set_body("an application payload");
  return {"", "plain text reply", std::string("\0\x01\xff\n", 4), nested.SerializeAsString()};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::DeviceHarness& harness = zarn_fuzz::DeviceHarness::Instance();
  ZarnDevRequest request;
  request.set_cmdid(5001);
  request.set_url("/device/app/echo");
  request.set_crypto_algo(1);
  request.set_body("ping");
  const std::string bytes = zarn_fuzz::Bytes(data, size);
  // The harness answers the request that the lambda sends with the input bytes, then returns the
  // two values the request settles with. No callback is passed to ZarnDevSendAppRequestAsync.
  const auto [response, code] = harness.Answer<std::shared_ptr<ZarnDevResponse>, int>(
      [&] { return ZarnDevSendAppRequestAsync(harness.network(), request, nullptr); }, bytes);
  ZARN_FUZZ_CHECK(code == 0, "resolved " + std::to_string(code));
  ZARN_FUZZ_CHECK(response != nullptr, "no response");
  // Any byte string, an empty one included, must arrive unchanged as the response body.
  ZARN_FUZZ_CHECK(response->body() == bytes, "the reply bytes changed on the way");
  return 0;
}

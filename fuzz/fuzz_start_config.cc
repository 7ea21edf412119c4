// The start parameters as the device interface's Init reads them: `ZarnDevInitParameter` bytes
// whose `start_conf` holds a serialised `StartConfig`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "zarn_dev_api.pb.h"

std::vector<std::string> zarn_fuzz::Seeds() {
  StartConfig conf;
  conf.set_filedir("/data/zarn");
  conf.set_debugnet(1);
  conf.set_debugip("10.0.0.1:8080");
  conf.set_selectdomain(2);
  ZarnDevInitParameter full;
  full.set_start_conf(conf.SerializeAsString());
  full.set_zarn_product_id(1001);
  full.set_zarn_sn("SN-0001");
  full.set_zarn_id("zarn-id");
  full.set_zarn_token("token");
  full.set_device_auth_type(2);
  full.set_device_signature_version(1);
  full.set_device_signature_timestamp(1700000000);
  full.set_device_signature("c2lnbmF0dXJl");
  ZarnDevInitParameter broken = full;
  broken.set_start_conf("\x0a\xff");  // a length beyond the end
  ZarnDevInitParameter bare;
  bare.set_start_conf(StartConfig().SerializeAsString());
  return {full.SerializeAsString(), broken.SerializeAsString(), bare.SerializeAsString(), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZarnDevInitParameter param;
  if (!param.ParseFromArray(data, static_cast<int>(size))) return 0;
  ZARN_FUZZ_CHECK_PARSED(param);
  StartConfig conf;
  if (!conf.ParseFromString(param.start_conf())) return 0;
  ZARN_FUZZ_CHECK_PARSED(conf);
  return 0;
}

// The start parameters as the device interface's Init takes them: `ZarnDevInitParameter` bytes
// whose `start_conf` holds a serialised `StartConfig`. Init runs with them in a private
// directory: an absolute `FileDir` is moved below it, and the process works in another one, so
// that a relative or empty `FileDir` would show as files where they do not belong. Init either
// refuses (nothing started, nothing written) or makes the account file in its work directory.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/scoped_working_directory.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeService;

bool IsEmptyDirectory(const std::string& dir) {
  return std::filesystem::is_empty(std::filesystem::path(dir));
}

// The private directories: below one the absolute file directories, the other the process's
// working directory.
struct Dirs {
  std::string files = zarn_fuzz::ScratchDir() + "/files";
  std::string cwd = zarn_fuzz::ScratchDir() + "/cwd";
  Dirs() {
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(cwd);
  }
};

const Dirs& PrivateDirs() {
  static const Dirs* const dirs = new Dirs;
  return *dirs;
}

}  // namespace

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
  StartConfig relative_conf;
  relative_conf.set_filedir("data");
  ZarnDevInitParameter relative = full;
  relative.set_start_conf(relative_conf.SerializeAsString());
  ZarnDevInitParameter climbing = full;
  climbing.set_zarn_sn("../..");
  return {full.SerializeAsString(),     broken.SerializeAsString(),   bare.SerializeAsString(),
          relative.SerializeAsString(), climbing.SerializeAsString(), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZarnDevInitParameter param;
  if (!param.ParseFromArray(data, static_cast<int>(size))) return 0;
  ZARN_FUZZ_CHECK_PARSED(param);
  StartConfig conf;
  const bool parses = conf.ParseFromString(param.start_conf());
  if (parses) ZARN_FUZZ_CHECK_PARSED(conf);
  const Dirs& dirs = PrivateDirs();
  // Only an absolute directory is moved: the others must be refused as they are.
  const bool absolute = parses && !conf.filedir().empty() && conf.filedir()[0] == '/';
  if (absolute) {
    conf.set_filedir(dirs.files + conf.filedir());
    param.set_start_conf(conf.SerializeAsString());
  }

  const zarn_test::ScopedWorkingDirectory in_private_cwd(dirs.cwd);
  static zarn_test::DevCallbackRecorder recorder;
  FakeService& service = FakeService::Instance();
  service.Reset();
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&recorder);
  dev->Init(param);
  const bool started = !service.Calls(FakeCall::Op::kAppInit).empty();
  ZARN_FUZZ_CHECK(IsEmptyDirectory(dirs.cwd), "Init wrote below the working directory");
  struct stat st {};
  ZARN_FUZZ_CHECK(::stat("/zarn_cache/dev_account.ini", &st) != 0,
                  "Init wrote below the file system's root");
  if (!absolute) ZARN_FUZZ_CHECK(!started, "Init started without an absolute file directory");
  if (started) {
    const std::string work_dir = conf.filedir() + "/zarn_cache/" + param.zarn_sn();
    // A work directory that cannot be made (a name too long) is only logged.
    const bool made = ::stat(work_dir.c_str(), &st) == 0;
    ZARN_FUZZ_CHECK(!made || ::stat((work_dir + "/dev_account.ini").c_str(), &st) == 0,
                    "the account file is not in the work directory");
    ZARN_FUZZ_CHECK(dev->GetAccountState() == 3, "a new account has a saved Zarn id");
  } else {
    ZARN_FUZZ_CHECK(service.Calls().empty(), "a refused Init called the network library");
    ZARN_FUZZ_CHECK(IsEmptyDirectory(dirs.files), "a refused Init wrote files");
  }
  dev->Uninit();
  // Uninit resets the logger.
  zarn_fuzz::InstallLogging(true);
  ZARN_FUZZ_CHECK(recorder.Events().empty(), "Init reported to the application");
  std::filesystem::remove_all(dirs.files);
  std::filesystem::create_directories(dirs.files);
  return 0;
}

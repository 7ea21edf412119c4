#include "zarnim/zarn_im_interface/im_qrcode_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/util.h"
#include "common/zarn_open_file.h"
#include "common/zarn_work_directory.h"
#include "qorv/base64.h"

namespace {

constexpr char kNamePrefix[] = "public-account_";
constexpr char kDigestPrefix[] = "md5-";
constexpr char kTempSuffix[] = ".XXXXXX";

// The longest file name that the file system of `dir` takes.
std::size_t NameMax(const std::string& dir) {
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// A name of bounded length for `text`, which no Base64 name can equal.
std::string DigestName(const std::string& text) {
  return kNamePrefix + std::string(kDigestPrefix) + CalculateMd5String(text);
}

}  // namespace

std::string ImQrcodeFile::Path(const std::string& cache_dir, const std::string& appid) {
  std::string name = qorv::Base64().encode(appid);
  std::replace(name.begin(), name.end(), '/', '_');
  name.insert(0, kNamePrefix);
  if (name.size() > NameMax(cache_dir)) name = DigestName(appid);
  return cache_dir + "/" + name;
}

bool ImQrcodeFile::Write(const std::string& path, const std::string& image) {
  // Without a "/" both start at 0: no directory part, the whole path is the name.
  const std::size_t name_start = path.rfind('/') + 1;
  const std::string dir = path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  // A name that only just fits would not with the suffix: the temporary file must not be what
  // keeps the image from being written.
  std::string temp = name.size() + std::strlen(kTempSuffix) <= NameMax(dir.empty() ? "." : dir)
                         ? path + kTempSuffix
                         : dir + DigestName(name) + kTempSuffix;
  const int fd = ZarnMakeTempFile(&temp);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < image.size()) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The path is reported only once a power loss cannot take the file away.
  return ZarnWorkDirectory::SyncEntry(path) == 0;
}

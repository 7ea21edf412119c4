#include "zarnim/zarn_im_interface/im_qrcode_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "qorv/base64.h"

std::string ImQrcodeFile::Path(const std::string& cache_dir, const std::string& appid) {
  std::string name = qorv::Base64().encode(appid);
  std::replace(name.begin(), name.end(), '/', '_');
  return cache_dir + "/public-account_" + name;
}

bool ImQrcodeFile::Write(const std::string& path, const std::string& image) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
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
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

/*
 * Hex, directory, size, save and MD5 helpers built on POSIX calls, with the digest taken through
 * OpenSSL's EVP interface; every opened descriptor passes through above_std, so it is never 0, 1
 * or 2.
 */
#include "qorv/file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "above_std.h"

namespace qorv {

std::string bytesToHexString(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high nibble comes first: byte 0xA7 gives "a7".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::string bytesToHexString(const std::string& bytes) {
  return bytesToHexString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool createDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    // Each pass cuts the path at the next slash, so "/a/b" tries "/a" and then "/a/b"; parts that
    // already exist (EEXIST) are passed over.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST also covers a plain file of that name, so this stat checks that a directory stands
  // there.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long filesize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

bool saveBufferToFile(const std::string& path, const char* data, std::size_t size) {
  const int fd = above_std(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    // A short write continues from where it stopped and EINTR retries; any other error ends the
    // loop.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close runs even after a failed write, and a failing close also fails the save.
  return (::close(fd) == 0) && ok;
}

std::string calculateFileMd5(const std::string& path) {
  const int fd = above_std(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  char buffer[65536];
  // Reads in 64 KiB blocks until end of file; a read or update failure leaves ok false, so the
  // result is "".
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "";
  return bytesToHexString(digest, size);
}

}  // namespace qorv

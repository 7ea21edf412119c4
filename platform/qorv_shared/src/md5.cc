#include "qorv/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// OpenSSL initialises itself on first use, and a first use that runs out of memory leaves it
// unusable for the rest of the process (a later digest crashes on a lock it never made). So the
// digest is fetched once, when the library is loaded, before the host can be short of memory.
EVP_MD* g_md5 = nullptr;

__attribute__((constructor)) void FetchMd5() { g_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr); }

}  // namespace

extern "C" void MD5_buffer(const char* data, unsigned int length, unsigned char* digest) {
  unsigned int size = 0;
  if (g_md5 == nullptr || EVP_Digest(data, length, digest, &size, g_md5, nullptr) != 1) {
    std::memset(digest, 0, 16);
  }
}

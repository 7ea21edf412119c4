#include "qorv/md5.h"

#include <openssl/evp.h>

#include <cstring>

extern "C" void MD5_buffer(const char* data, unsigned int length, unsigned char* digest) {
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) {
    std::memset(digest, 0, 16);
  }
}

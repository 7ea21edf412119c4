#ifndef QORV_MD5_H_
#define QORV_MD5_H_

extern "C" {
// The 16-byte MD5 digest (RFC 1321) of `length` bytes at `data`.
__attribute__((visibility("default"))) void MD5_buffer(const char* data, unsigned int length,
                                                       unsigned char* digest);
}

#endif  // QORV_MD5_H_

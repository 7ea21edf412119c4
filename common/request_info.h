#ifndef COMMON_REQUEST_INFO_H_
#define COMMON_REQUEST_INFO_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "zarn_network/zarn_request_info.h"

namespace zarn_common {

// The word every request of either half passes to the network library in `flags`.
constexpr unsigned int kRequestFlags = 2;

// The descriptor carries a 32-bit body length: a longer body cannot be sent whole, and cutting
// it to its length modulo 2^32 would send something else.
constexpr bool request_body_fits(std::size_t length) {
  return length <= std::numeric_limits<std::uint32_t>::max();
}

// The network library's descriptor of one request. It points into `cgi` and `body`, which must
// stay valid until the library's send has returned. The caller checks `request_body_fits`.
inline ZarnRequestInfo make_request_info(unsigned int cmdid, const char* cgi, const char* body,
                                         std::size_t body_length, unsigned int timeout,
                                         unsigned int crypto_algo) {
  ZarnRequestInfo info{};
  info.cmdid = cmdid;
  info.cgi = cgi;
  info.body = body;
  info.body_length = static_cast<unsigned int>(body_length);
  info.timeout = timeout;
  info.flags = kRequestFlags;
  info.crypto_algo = crypto_algo;
  return info;
}

// The same for a body held in a string; a temporary body would not outlive the send.
inline ZarnRequestInfo make_request_info(unsigned int cmdid, const char* cgi,
                                         const std::string& body, unsigned int timeout,
                                         unsigned int crypto_algo) {
  return make_request_info(cmdid, cgi, body.data(), body.size(), timeout, crypto_algo);
}
ZarnRequestInfo make_request_info(unsigned int cmdid, const char* cgi, std::string&& body,
                                  unsigned int timeout, unsigned int crypto_algo) = delete;

}  // namespace zarn_common

#endif  // COMMON_REQUEST_INFO_H_

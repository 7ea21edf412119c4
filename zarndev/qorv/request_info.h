#ifndef ZARNDEV_QORV_REQUEST_INFO_H_
#define ZARNDEV_QORV_REQUEST_INFO_H_

#include <string>

#include "zarn_network/zarn_request_info.h"

namespace qorv {

// The word every request of either half passes to the network library in `flags`.
constexpr unsigned int request_flags = 2;

// The network library's descriptor of one request. It points into `cgi` and `body`, which must
// stay valid until the library's send has returned; a temporary body would not.
inline ZarnRequestInfo make_request_info(unsigned int cmdid, const char* cgi,
                                         const std::string& body, unsigned int timeout,
                                         unsigned int crypto_algo) {
  ZarnRequestInfo info{};
  info.cmdid = cmdid;
  info.cgi = cgi;
  info.body = body.data();
  info.body_length = static_cast<unsigned int>(body.size());
  info.timeout = timeout;
  info.flags = request_flags;
  info.crypto_algo = crypto_algo;
  return info;
}
ZarnRequestInfo make_request_info(unsigned int cmdid, const char* cgi, std::string&& body,
                                  unsigned int timeout, unsigned int crypto_algo) = delete;

}  // namespace qorv

#endif  // ZARNDEV_QORV_REQUEST_INFO_H_

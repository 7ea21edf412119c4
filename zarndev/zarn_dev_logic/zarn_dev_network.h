#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_

#include <cstddef>

#include "common/task_table.h"
#include "common/zarn_network_link.h"
#include "zarn_dev_api.pb.h"

// The device half's network adapter (see `ZarnNetworkLink`) with the application's raw requests.
// Sends and cancels come from application threads and the device looper.
class ZarnDevNetwork final : public ZarnNetworkLink {
 public:
  // Creates the network object; `attach` false leaves the library's reports off until
  // `Attach`, so that an owner can connect its slots before the first push can be emitted.
  explicit ZarnDevNetwork(bool attach = true);
  // Detaches from the library first (see `ZarnNetworkLink::Detach`).
  ~ZarnDevNetwork();

  // The application's raw request: its command id, path, crypto algorithm and body (never its
  // network type), without a time-out of its own. Returns the task id, 0 when nothing was sent.
  unsigned int SendDevRequest(const ZarnDevRequest& request,
                              zarn_common::ResponseFunction response);
  // Sends `body_length` bytes at `body` as one request. The descriptor carries a 32-bit length:
  // a longer body is refused (task id 0, the function dropped) rather than cut short.
  unsigned int SendBody(unsigned int cmdid, const char* cgi, const char* body,
                        std::size_t body_length, unsigned int crypto_algo,
                        zarn_common::ResponseFunction response);
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_

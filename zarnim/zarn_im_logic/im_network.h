#ifndef ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_

#include <string>

#include "common/task_table.h"
#include "common/zarn_network_link.h"
#include "zarn_im_api.pb.h"
#include "zarn_network/zarn_request_info.h"

// One IM application id's network adapter (see `ZarnNetworkLink`), with its own network object,
// the application's raw requests and the IM session. Sends and cancels come from the IM loopers
// and application threads.
class ImNetwork final : public ZarnNetworkLink {
 public:
  // Creates the network object of `app_id`; `attach` false leaves the library's reports off
  // until `Attach`, so that an owner can connect its slots before the first push is emitted.
  explicit ImNetwork(const std::string& app_id, bool attach = true);
  // Detaches from the library first (see `ZarnNetworkLink::Detach`).
  ~ImNetwork();

  // Sends as `SendRequest`, traced.
  unsigned int SendAppRequestBase(const ZarnRequestInfo& info,
                                  zarn_common::ResponseFunction response);
  // The application's raw request: its command id, path, crypto algorithm, timeout and body
  // (never its network type). A body longer than the descriptor's 32-bit length is refused.
  unsigned int SendAppRequest(const ImAppRequest& request, zarn_common::ResponseFunction response);
  // Installs the IM session (the library's session kind 3).
  void UpdateSession(const std::string& session);
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_

/*
 * Adapts the network link to one IM application id: raw application requests are size-checked,
 * turned into request info and sent through the link, and the IM session is installed under its
 * session kind.
 */
#include "zarnim/zarn_im_logic/im_network.h"

#include <utility>

#include "common/request_info.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// The library's session kind of an IM session.
constexpr int kImSessionKind = 3;

}  // namespace

ImNetwork::ImNetwork(const std::string& app_id, bool attach) : ZarnNetworkLink(app_id) {
  if (attach) Attach();
}

ImNetwork::~ImNetwork() { Detach(); }

unsigned int ImNetwork::SendAppRequestBase(const ZarnRequestInfo& info,
                                           zarn_common::ResponseFunction response) {
  VEXO_SCOPED_LOG(0, "");
  return SendRequest(info, std::move(response));
}

unsigned int ImNetwork::SendAppRequest(const ImAppRequest& request,
                                       zarn_common::ResponseFunction response) {
  VEXO_SCOPED_LOG(0, "");
  // A body too long for its command returns 0 at once, and nothing is sent.
  if (!BodyFits(request.body().size(), request.cmdid())) return 0;
  return SendAppRequestBase(
      zarn_common::make_request_info(request.cmdid(), request.url().c_str(), request.body(),
                                     request.timeout(), request.crypto_algo()),
      std::move(response));
}

void ImNetwork::UpdateSession(const std::string& session) {
  // The kind is always the IM constant; callers cannot choose another.
  ZarnNetworkLink::UpdateSession(session, kImSessionKind);
}

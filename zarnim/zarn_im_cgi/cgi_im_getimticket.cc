/*
 * Requests an IM ticket with the account, always for the same scene. It resolves with the code and
 * a result that holds the ticket and its expiry.
 */
#include "zarnim/zarn_im_cgi/cgi_im_getimticket.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImGetTicketAsync(ImNetwork* network, ImAccount* account) {
  return qorv::make_promise(get_im_executor(), [network, account](qorv::deferred d) {
    zarn::ImGetImTicketRequest request;
    // The scene is fixed here, and callers have no way to pick another.
    request.set_scene(zarn::IM_TICKET_SCENE_1);
    zarn_common::answer_request<zarn::ImGetImTicketResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, const zarn::ImGetImTicketResponse* response) {
          ImApiGetImTicketResp ticket;
          // The null check also guards the copy, so a code of 0 without a reply yields an empty
          // ticket.
          if (code == 0 && response != nullptr) {
            ticket.set_ticket(response->imticket());
            ticket.set_expiredtime(response->expirestime());
          }
          return std::make_tuple(code, ticket);
        });
  });
}

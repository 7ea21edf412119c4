/*
 * Requests the account's own profile and resolves with the code and a copy of the reply's user
 * info.
 */
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImGetProfileAsync(ImNetwork* network, ImAccount* account) {
  return qorv::make_promise(get_im_executor(), [network, account](qorv::deferred d) {
    // The request sets no fields of its own; the account is passed with the send.
    zarn::ImGetProfileRequest request;
    zarn_common::answer_request<zarn::ImGetProfileResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, const zarn::ImGetProfileResponse* response) {
          zarn::ModUserInfo profile;
          // The copy is taken only when the code is 0 and a reply came.
          if (code == 0 && response != nullptr) profile.CopyFrom(response->userinfo());
          return std::make_tuple(code, profile);
        });
  });
}

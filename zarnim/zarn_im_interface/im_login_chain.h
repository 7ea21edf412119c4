#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_LOGIN_CHAIN_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_LOGIN_CHAIN_H_

#include <memory>

#include "zarn_im.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_interface/im_cancel_table.h"
#include "zarnim/zarn_im_interface/im_core_context.h"

// The login chain of one core object: the login request, its report, and the own profile fetched
// after a successful login and stored in the account. Thread rule: `StartImLogin` on any thread;
// the chain's steps run on the IM request looper under a pass of the start's gate. Every request
// of the chain is registered under the login's cancel type with an entry made when the login is
// accepted, so that a stop, which cancels the table, reaches each one.
class ImLoginChain {
 public:
  explicit ImLoginChain(ImCoreContext& core) : core_(core) {}
  ImLoginChain(const ImLoginChain&) = delete;
  ImLoginChain& operator=(const ImLoginChain&) = delete;

  void StartImLogin();

 private:
  using Gate = ImCoreContext::Gate;
  // The entry that the profile request of the chain takes in the cancel table.
  using Entry = std::shared_ptr<ImCancelTable::Entry>;

  // The steps of the chain of the call `serial`, on the IM request looper.
  qorv::promise OnLoginResult(const Gate& gate, unsigned long serial, const Entry& entry, int code);
  void OnProfileResult(int code, const zarn::ModUserInfo& profile);

  ImCoreContext& core_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_LOGIN_CHAIN_H_

#ifndef TESTS_SUPPORT_IM_REPLIES_H_
#define TESTS_SUPPORT_IM_REPLIES_H_

// Server replies the IM end-to-end tests hand to the fake service: a successful login with the
// suite's session keys, and contact entries of init and sync pages.

#include <string>

#include "tests/support/test_secrets.h"
#include "zarn_im.pb.h"

namespace zarn_test {

// A login (3160) that the server accepts for `uin`, with the account's IM id.
inline std::string ImAuthReply(unsigned long uin, const std::string& im_id) {
  zarn::ImAuthResponse response;
  response.mutable_baseresp()->set_ret(0);
  response.mutable_authsectresp()->set_uin(uin);
  response.mutable_authsectresp()->set_clientsessionkey(kImClientSessionKey);
  response.mutable_authsectresp()->set_svrsessionkey(kImServerSessionKey);
  response.mutable_acctsectresp()->set_zarnimid(im_id);
  return response.SerializeAsString();
}

// A profile fetch (3200) answered with `nickname`.
inline std::string ImProfileReply(const std::string& nickname) {
  zarn::ImGetProfileResponse response;
  response.mutable_baseresponse()->set_ret(0);
  response.mutable_userinfo()->set_nickname(nickname);
  return response.SerializeAsString();
}

// The contact entry of an init or sync page for `id`.
inline zarn::CmdItem ImContactCmd(const std::string& id, const std::string& nickname) {
  zarn::ImModContact contact;
  contact.set_zarnimid(id);
  contact.set_nickname(nickname);
  zarn::CmdItem item;
  item.set_cmdid(2);
  item.set_cmdbuf(contact.SerializeAsString());
  return item;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_REPLIES_H_

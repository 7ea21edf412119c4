#ifndef TESTS_SUPPORT_IM_REPLIES_H_
#define TESTS_SUPPORT_IM_REPLIES_H_

// Server replies the IM tests hand to the fake service: a successful login with the suite's
// session keys, a profile, an operation log or friend acceptance, a ticket, and init and sync
// pages with their contact, deletion and friend request entries, a QR code; and the command ids
// they answer.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_secrets.h"
#include "zarn_im.pb.h"

namespace zarn_test {

// The command ids of the login, profile, init, sync, operation log (alias, deletion),
// friend acceptance, ticket, file upload and public account QR code requests.
constexpr unsigned int kImAuthCmdid = 3160;
constexpr unsigned int kImProfileCmdid = 3200;
constexpr unsigned int kImInitCmdid = 3172;
constexpr unsigned int kImSyncCmdid = 3135;
constexpr unsigned int kImOplogCmdid = 3005;
constexpr unsigned int kImAcceptCmdid = 3336;
constexpr unsigned int kImTicketCmdid = 3489;
constexpr unsigned int kImUploadCmdid = 3131;
constexpr unsigned int kImQrcodeCmdid = 3083;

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

// A profile fetch (3200) answered with return code `ret` and, when given, `profile`.
inline std::string ImProfileReply(int ret, const zarn::ModUserInfo* profile = nullptr) {
  zarn::ImGetProfileResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  if (profile != nullptr) *response.mutable_userinfo() = *profile;
  return response.SerializeAsString();
}

// A profile fetch (3200) answered with `nickname`.
inline std::string ImProfileReply(const std::string& nickname) {
  zarn::ModUserInfo profile;
  profile.set_nickname(nickname);
  return ImProfileReply(0, &profile);
}

// An operation log or friend acceptance (3005, 3336) answered with return code `ret`: both
// responses carry the header alone.
inline std::string ImOplogReply(int ret = 0) {
  zarn::ImOplogResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  return response.SerializeAsString();
}

// A public account QR code request (3083) answered with the image `image`, valid for 900 seconds.
inline std::string ImQrcodeReply(const std::string& image) {
  zarn::ImGetPublicAccountQrCodeResponse response;
  response.mutable_baseresponse()->set_ret(0);
  response.set_qrcode(image);
  response.set_expirestime(900);
  return response.SerializeAsString();
}

// A ticket request (3489) answered with return code `ret` and `ticket`, valid for 600 seconds.
inline std::string ImTicketReply(int ret = 0, const std::string& ticket = kImTicket) {
  zarn::ImGetImTicketResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  response.set_imticket(ticket);
  response.set_expirestime(600);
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

// The deletion entry of a sync page for `id`.
inline zarn::CmdItem ImDeleteContactCmd(const std::string& id) {
  zarn::ImDelContactCmd command;
  command.set_zarnimid(id);
  zarn::CmdItem item;
  item.set_cmdid(4);
  item.set_cmdbuf(command.SerializeAsString());
  return item;
}

// A friend request of `id`, as a sync page carries it.
inline zarn::CmdItem ImFriendRequestCmd(const std::string& id) {
  zarn::AddMsgCmd command;
  command.set_id(91);
  command.set_fromusername(id);
  command.set_msgtype(13);
  command.set_content("<msg fromusername=\"" + id + "\" ticket=\"ticket-of-" + id +
                      "\" content=\"hello\"/>");
  zarn::CmdItem item;
  item.set_cmdid(1);
  item.set_cmdbuf(command.SerializeAsString());
  return item;
}

// Contact entries for (id, nickname) pairs, in order.
inline std::vector<zarn::CmdItem> ImContactCmds(
    const std::vector<std::pair<std::string, std::string>>& contacts) {
  std::vector<zarn::CmdItem> cmds;
  for (const auto& [id, nickname] : contacts) cmds.push_back(ImContactCmd(id, nickname));
  return cmds;
}

// An init page (3172) with `cmds` in order, the keys the next request carries, its continue
// flag and its return code.
inline std::string ImInitPage(const std::vector<zarn::CmdItem>& cmds,
                              const std::string& current_key, const std::string& max_key,
                              unsigned int continue_flag = 0, int ret = 0) {
  zarn::ImInitResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  response.set_currentsynckey(current_key);
  response.set_maxsynckey(max_key);
  response.set_continueflag(continue_flag);
  for (const auto& cmd : cmds) *response.add_cmdlist() = cmd;
  return response.SerializeAsString();
}

// A sync page (3135) with `cmds` in order, its key, continue flag and return code.
inline std::string ImSyncPage(const std::vector<zarn::CmdItem>& cmds, const std::string& key,
                              unsigned int continue_flag = 0, int ret = 0) {
  zarn::ImSyncResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  response.set_keybuf(key);
  response.set_continueflag(continue_flag);
  for (const auto& cmd : cmds) *response.add_cmdlist() = cmd;
  return response.SerializeAsString();
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_REPLIES_H_

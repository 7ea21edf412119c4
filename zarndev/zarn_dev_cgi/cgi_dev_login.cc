/*
 * Holds the helpers the three login flows share. They make and store the client random key and
 * fill the IoT signature block. They also build a session from a reply's session part, hand it to
 * the network library as serialized bytes, and write account keys inside one Commiter scope. The
 * key written when a request is built is the one `ZarnDevLoginSession` reads when the reply
 * arrives, so a newer request in between replaces it.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/util.h"
#include "qorv/base64.h"

std::string ZarnDevMakeClientRandomKey(const char* tag, ZarnDevAccount* account,
                                       unsigned long size) {
  std::optional<std::string> key = GetRandomString(size);
  // A missing or empty string both count as failure: "" is returned and nothing is written.
  if (!key || key->empty()) return "";
  ZarnDevWriteKeys(tag, account, {{kZarnDevKeyZarnSessionClientRandomKey, *key}});
  return *key;
}

void ZarnDevFillIotAuthInfo(const ZarnDevInitParameter& param, zarndev::IotDeviceAuthInfo* info) {
  // The start parameters hold the signature as Base64; the request carries the decoded bytes.
  info->set_signature(qorv::base64_decode(param.device_signature()));
  // The signed start parameters go out bit for bit in the unsigned fields.
  info->set_signkeyversion(static_cast<std::uint32_t>(param.device_signature_version()));
  info->set_iotdeviceid(param.zarn_sn());
  info->set_iotproductid(static_cast<std::uint32_t>(param.zarn_product_id()));
  info->set_iotdeviceauthtype(static_cast<std::uint32_t>(param.device_auth_type()));
  info->set_signtimestamp(param.device_signature_timestamp());
}

SessionInfo ZarnDevLoginSession(const zarndev::AuthSectResponse& auth, ZarnDevAccount* account) {
  SessionInfo session;
  session.set_autoauthclienckey(auth.autoauthclienckey());
  session.set_genskeysvrrdmkey(auth.genskeysvrrdmkey());
  session.set_serverid(auth.serverid());
  session.set_cookie(auth.cookie());
  session.set_uin(auth.uin());
  // The key of the request this reply answers, unless a newer login request replaced it.
  session.set_genskeyclirdmkey(account->Get(kZarnDevKeyZarnSessionClientRandomKey));
  return session;
}

void ZarnDevHandOverSession(ZarnAppInterface* app, const SessionInfo& session) {
  const std::string bytes = session.SerializeAsString();
  // The byte count is narrowed to unsigned int to fit the call.
  app->UpdateSession(bytes.data(), static_cast<unsigned int>(bytes.size()), 1);
}

void ZarnDevWriteKeys(const char* tag, ZarnDevAccount* account,
                      std::initializer_list<std::pair<const char*, std::string>> keys) {
  // The Commiter lives until the loop ends, so every key is set inside the one scope.
  ZarnDevAccount::Commiter commiter(account, tag);
  for (const auto& key : keys) account->Set(key.first, key.second);
}

void ZarnDevWriteLoginKeys(const char* tag, ZarnDevAccount* account,
                           const zarndev::AuthSectResponse& auth,
                           const zarndev::AcctSectResponse& acct, bool store_token) {
  ZarnDevAccount::Commiter commiter(account, tag);
  // Stored as Base64, which `BuildAutoAuthRequest` decodes for the next automatic login.
  account->Set(kZarnDevKeyAutoauthKey, qorv::base64_encode(auth.autoauthkey()));
  // The uin is kept as decimal text.
  account->Set(kZarnDevKeyZarnUin, std::to_string(auth.uin()));
  account->Set(kZarnDevKeyZarnServerId, qorv::base64_encode(auth.serverid()));
  account->Set(kZarnDevKeyZarnId, acct.username());
  account->Set(kZarnDevKeyNickname, acct.nickname());
  if (store_token) account->Set(kZarnDevKeyZarnToken, auth.thirdtoken());
  // Written last, after every other key of the login.
  account->Set(kZarnDevKeyLoggedIn, "1");
}

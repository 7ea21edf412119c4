/*
 * Makes each operation of the public IM interface a call into the same-named operation of the
 * ZarnImInterfaceImp base, run inside zarn_export under VEXO_TAG with the operation's name.
 * Control goes from the application into one of these methods, then into zarn_export, then into
 * the lambda and on to the base, and any result comes back the same way. The methods keep no state
 * of their own. Any state shared between calls, and any order the calls need, lives in the base
 * and in the core object it forwards to.
 */
#include "zarnim/zarn_im_interface/zarn_im_interface_export.h"

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"

using CoreImpl = ZarnImInterfaceImp;

void ZarnImInterfaceExport::Init(const std::string& path) {
  // The call is qualified with CoreImpl, so it binds to the base's non-virtual Init. An
  // unqualified Init(path) here would name this class's own override and call itself without end.
  // Every method below relies on the same qualification.
  zarn_export(VEXO_TAG, "Init", [&] { CoreImpl::Init(path); });
}

void ZarnImInterfaceExport::Uninit() {
  // Capturing this is still needed without arguments, because the qualified call reaches the
  // base's members through this object.
  zarn_export(VEXO_TAG, "Uninit", [this] { CoreImpl::Uninit(); });
}

void ZarnImInterfaceExport::Login() {
  zarn_export(VEXO_TAG, "Login", [this] { CoreImpl::Login(); });
}

void ZarnImInterfaceExport::SetCallback(ZarnImCallback* callback) {
  // The callback pointer is handed on unchecked: this layer neither keeps nor tests it, so a null
  // pointer reaches the base as it is.
  zarn_export(VEXO_TAG, "SetCallback", [&] { CoreImpl::SetCallback(callback); });
}

void ZarnImInterfaceExport::InitImContact() {
  zarn_export(VEXO_TAG, "InitImContact", [this] { CoreImpl::InitImContact(); });
}

std::vector<std::string> ZarnImInterfaceExport::GetAllImContact() {
  return zarn_export(VEXO_TAG, "GetAllImContact", [this] { return CoreImpl::GetAllImContact(); });
}

std::string ZarnImInterfaceExport::GetContactByZarnimId(const std::string& zarnim_id) {
  // zarn_export returns the lambda's result, so it runs the lambda before this method returns.
  // That is what lets [&] capture zarnim_id by reference instead of copying it.
  return zarn_export(VEXO_TAG, "GetContactByZarnimId",
                     [&] { return CoreImpl::GetContactByZarnimId(zarnim_id); });
}

void ZarnImInterfaceExport::DeleteContactByZarnimId(const std::string& zarnim_id) {
  zarn_export(VEXO_TAG, "DeleteContactByZarnimId",
              [&] { CoreImpl::DeleteContactByZarnimId(zarnim_id); });
}

void ZarnImInterfaceExport::DeleteAllContacts() {
  zarn_export(VEXO_TAG, "DeleteAllContacts", [this] { CoreImpl::DeleteAllContacts(); });
}

void ZarnImInterfaceExport::UpdateContactAlias(const std::string& zarnim_id,
                                               const std::string& alias) {
  zarn_export(VEXO_TAG, "UpdateContactAlias",
              [&] { CoreImpl::UpdateContactAlias(zarnim_id, alias); });
}

void ZarnImInterfaceExport::UploadImAvatarFile(const std::string& path) {
  zarn_export(VEXO_TAG, "UploadImAvatarFile", [&] { CoreImpl::UploadImAvatarFile(path); });
}

std::string ZarnImInterfaceExport::GetImProfile() {
  return zarn_export(VEXO_TAG, "GetImProfile", [this] { return CoreImpl::GetImProfile(); });
}

void ZarnImInterfaceExport::UpdateImNickname(const std::string& nickname) {
  zarn_export(VEXO_TAG, "UpdateImNickname", [&] { CoreImpl::UpdateImNickname(nickname); });
}

void ZarnImInterfaceExport::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  zarn_export(VEXO_TAG, "AcceptImFriendRequest",
              [&] { CoreImpl::AcceptImFriendRequest(zarnim_id, accept); });
}

std::vector<std::string> ZarnImInterfaceExport::GetAllUnVerifyRequests() {
  return zarn_export(VEXO_TAG, "GetAllUnVerifyRequests",
                     [this] { return CoreImpl::GetAllUnVerifyRequests(); });
}

void ZarnImInterfaceExport::GetImTicket(int unused) {
  // The argument named unused is still forwarded unchanged.
  zarn_export(VEXO_TAG, "GetImTicket", [&] { CoreImpl::GetImTicket(unused); });
}

void ZarnImInterfaceExport::GetImPublicAccountQrcode(int scene) {
  zarn_export(VEXO_TAG, "GetImPublicAccountQrcode",
              [&] { CoreImpl::GetImPublicAccountQrcode(scene); });
}

std::string ZarnImInterfaceExport::SendImTextMsg(const std::string& to_zarnim_id,
                                                 const std::string& content) {
  return zarn_export(VEXO_TAG, "SendImTextMsg",
                     [&] { return CoreImpl::SendImTextMsg(to_zarnim_id, content); });
}

std::string ZarnImInterfaceExport::SendImIotCmd(const std::string& to_zarnim_id,
                                                const std::string& type,
                                                const std::string& content) {
  return zarn_export(VEXO_TAG, "SendImIotCmd",
                     [&] { return CoreImpl::SendImIotCmd(to_zarnim_id, type, content); });
}

unsigned int ZarnImInterfaceExport::SendAppRequest(const ImAppRequest& request) {
  // The base's result is returned as is. When the lambda stops on an exception, the value returned
  // is whatever zarn_export yields for that case.
  return zarn_export(VEXO_TAG, "SendAppRequest", [&] { return CoreImpl::SendAppRequest(request); });
}

void ZarnImInterfaceExport::CancelAppRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelAppRequest", [&] { CoreImpl::CancelAppRequest(taskid); });
}

void ZarnImInterfaceExport::CancelAllAppTask() {
  zarn_export(VEXO_TAG, "CancelAllAppTask", [this] { CoreImpl::CancelAllAppTask(); });
}

unsigned long ZarnImInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return CoreImpl::GetRealUin(); });
}

unsigned long ZarnImInterfaceExport::GetShowUin() {
  return zarn_export(VEXO_TAG, "GetShowUin", [this] { return CoreImpl::GetShowUin(); });
}

void ZarnImInterfaceExport::SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) {
  // Pointer and count go on untouched: the caller must supply count readable elements at cmdids,
  // since this layer checks neither. The three methods below follow the same rule.
  zarn_export(VEXO_TAG, "SubscribeNotifyCmdids",
              [&] { CoreImpl::SubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImInterfaceExport::UnsubscribeNotifyCmdids(const unsigned int* cmdids,
                                                    unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeNotifyCmdids",
              [&] { CoreImpl::UnsubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImInterfaceExport::SubscribeSyncMessageTypes(const unsigned int* types,
                                                      unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeSyncMessageTypes",
              [&] { CoreImpl::SubscribeSyncMessageTypes(types, count); });
}

void ZarnImInterfaceExport::UnsubscribeSyncMessageTypes(const unsigned int* types,
                                                        unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeSyncMessageTypes",
              [&] { CoreImpl::UnsubscribeSyncMessageTypes(types, count); });
}

void ZarnImInterfaceExport::CancelLogin() {
  zarn_export(VEXO_TAG, "CancelLogin", [this] { CoreImpl::CancelLogin(); });
}

void ZarnImInterfaceExport::Logout() {
  zarn_export(VEXO_TAG, "Logout", [this] { CoreImpl::Logout(); });
}

void ZarnImInterfaceExport::SetVoipAppid(const std::string& voip_appid) {
  zarn_export(VEXO_TAG, "SetVoipAppid", [&] { CoreImpl::SetVoipAppid(voip_appid); });
}

void ZarnImInterfaceExport::StartSync() {
  // Like the other void operations, this reports nothing to its caller: an exception inside it is
  // contained by zarn_export and does not reach the application.
  zarn_export(VEXO_TAG, "StartSync", [this] { CoreImpl::StartSync(); });
}

#include "zarnim/zarn_im_interface/zarn_im_interface_export.h"

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"

using Impl = ZarnImInterfaceImp;

void ZarnImInterfaceExport::Init(const std::string& path) {
  zarn_export(VEXO_TAG, "Init", [&] { Impl::Init(path); });
}

void ZarnImInterfaceExport::Uninit() {
  zarn_export(VEXO_TAG, "Uninit", [this] { Impl::Uninit(); });
}

void ZarnImInterfaceExport::Login() {
  zarn_export(VEXO_TAG, "Login", [this] { Impl::Login(); });
}

void ZarnImInterfaceExport::SetCallback(ZarnImCallback* callback) {
  zarn_export(VEXO_TAG, "SetCallback", [&] { Impl::SetCallback(callback); });
}

void ZarnImInterfaceExport::InitImContact() {
  zarn_export(VEXO_TAG, "InitImContact", [this] { Impl::InitImContact(); });
}

std::vector<std::string> ZarnImInterfaceExport::GetAllImContact() {
  return zarn_export(VEXO_TAG, "GetAllImContact", [this] { return Impl::GetAllImContact(); });
}

std::string ZarnImInterfaceExport::GetContactByZarnimId(const std::string& zarnim_id) {
  return zarn_export(VEXO_TAG, "GetContactByZarnimId",
                     [&] { return Impl::GetContactByZarnimId(zarnim_id); });
}

void ZarnImInterfaceExport::DeleteContactByZarnimId(const std::string& zarnim_id) {
  zarn_export(VEXO_TAG, "DeleteContactByZarnimId",
              [&] { Impl::DeleteContactByZarnimId(zarnim_id); });
}

void ZarnImInterfaceExport::DeleteAllContacts() {
  zarn_export(VEXO_TAG, "DeleteAllContacts", [this] { Impl::DeleteAllContacts(); });
}

void ZarnImInterfaceExport::UpdateContactAlias(const std::string& zarnim_id,
                                               const std::string& alias) {
  zarn_export(VEXO_TAG, "UpdateContactAlias", [&] { Impl::UpdateContactAlias(zarnim_id, alias); });
}

void ZarnImInterfaceExport::UploadImAvatarFile(const std::string& path) {
  zarn_export(VEXO_TAG, "UploadImAvatarFile", [&] { Impl::UploadImAvatarFile(path); });
}

std::string ZarnImInterfaceExport::GetImProfile() {
  return zarn_export(VEXO_TAG, "GetImProfile", [this] { return Impl::GetImProfile(); });
}

void ZarnImInterfaceExport::UpdateImNickname(const std::string& nickname) {
  zarn_export(VEXO_TAG, "UpdateImNickname", [&] { Impl::UpdateImNickname(nickname); });
}

void ZarnImInterfaceExport::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  zarn_export(VEXO_TAG, "AcceptImFriendRequest",
              [&] { Impl::AcceptImFriendRequest(zarnim_id, accept); });
}

std::vector<std::string> ZarnImInterfaceExport::GetAllUnVerifyRequests() {
  return zarn_export(VEXO_TAG, "GetAllUnVerifyRequests",
                     [this] { return Impl::GetAllUnVerifyRequests(); });
}

void ZarnImInterfaceExport::GetImTicket(int unused) {
  zarn_export(VEXO_TAG, "GetImTicket", [&] { Impl::GetImTicket(unused); });
}

void ZarnImInterfaceExport::GetImPublicAccountQrcode(int scene) {
  zarn_export(VEXO_TAG, "GetImPublicAccountQrcode", [&] { Impl::GetImPublicAccountQrcode(scene); });
}

std::string ZarnImInterfaceExport::SendImTextMsg(const std::string& to_zarnim_id,
                                                 const std::string& content) {
  return zarn_export(VEXO_TAG, "SendImTextMsg",
                     [&] { return Impl::SendImTextMsg(to_zarnim_id, content); });
}

std::string ZarnImInterfaceExport::SendImIotCmd(const std::string& to_zarnim_id,
                                                const std::string& type,
                                                const std::string& content) {
  return zarn_export(VEXO_TAG, "SendImIotCmd",
                     [&] { return Impl::SendImIotCmd(to_zarnim_id, type, content); });
}

unsigned int ZarnImInterfaceExport::SendAppRequest(const ImAppRequest& request) {
  return zarn_export(VEXO_TAG, "SendAppRequest", [&] { return Impl::SendAppRequest(request); });
}

void ZarnImInterfaceExport::CancelAppRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelAppRequest", [&] { Impl::CancelAppRequest(taskid); });
}

void ZarnImInterfaceExport::CancelAllAppTask() {
  zarn_export(VEXO_TAG, "CancelAllAppTask", [this] { Impl::CancelAllAppTask(); });
}

unsigned long ZarnImInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return Impl::GetRealUin(); });
}

unsigned long ZarnImInterfaceExport::GetShowUin() {
  return zarn_export(VEXO_TAG, "GetShowUin", [this] { return Impl::GetShowUin(); });
}

void ZarnImInterfaceExport::SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeNotifyCmdids",
              [&] { Impl::SubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImInterfaceExport::UnsubscribeNotifyCmdids(const unsigned int* cmdids,
                                                    unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeNotifyCmdids",
              [&] { Impl::UnsubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImInterfaceExport::SubscribeSyncMessageTypes(const unsigned int* types,
                                                      unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeSyncMessageTypes",
              [&] { Impl::SubscribeSyncMessageTypes(types, count); });
}

void ZarnImInterfaceExport::UnsubscribeSyncMessageTypes(const unsigned int* types,
                                                        unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeSyncMessageTypes",
              [&] { Impl::UnsubscribeSyncMessageTypes(types, count); });
}

void ZarnImInterfaceExport::CancelLogin() {
  zarn_export(VEXO_TAG, "CancelLogin", [this] { Impl::CancelLogin(); });
}

void ZarnImInterfaceExport::Logout() {
  zarn_export(VEXO_TAG, "Logout", [this] { Impl::Logout(); });
}

void ZarnImInterfaceExport::SetVoipAppid(const std::string& voip_appid) {
  zarn_export(VEXO_TAG, "SetVoipAppid", [&] { Impl::SetVoipAppid(voip_appid); });
}

void ZarnImInterfaceExport::StartSync() {
  zarn_export(VEXO_TAG, "StartSync", [this] { Impl::StartSync(); });
}

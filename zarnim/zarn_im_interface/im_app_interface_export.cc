// Puts every operation of the public IM application interface behind zarn_export. Each method
// passes this file's tag, the operation's name and a lambda that calls the same-named
// ImAppInterfaceImpl method, and returns whatever that call returns. Operations whose outcome the
// application waits for also pass a second lambda for failure. Init's lambda hands a code to
// AbandonStart. Operations answered by a callback post that callback with kZarnImErrNoMemory
// through one of the two AbandonReport overloads. The remaining calls pass only the operation
// itself.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_app_interface_export.h"

#include <utility>

#include "common/zarn_export.h"
#include "common/zarn_result_codes.h"

using Impl = ImAppInterfaceImpl;

void ImAppInterfaceExport::SetCallback(ZarnImAppCallback* callback) {
  zarn_export(VEXO_TAG, "SetCallback", [&] { Impl::SetCallback(callback); });
}

void ImAppInterfaceExport::RemoveCallback(unsigned long callbackid) {
  zarn_export(VEXO_TAG, "RemoveCallback", [&] { Impl::RemoveCallback(callbackid); });
}

// Init has no completion callback, so its failure lambda reports nothing to the application; the
// no-memory code goes only to AbandonStart, which logs it.
void ImAppInterfaceExport::Init(const std::string& path) {
  zarn_export(
      VEXO_TAG, "Init", [&] { Impl::Init(path); }, [&] { AbandonStart(kZarnImErrNoMemory); });
}

// No failure lambda here, because by the Impl's rules a stop allocates nothing and throws nothing.
void ImAppInterfaceExport::Uninit() {
  zarn_export(VEXO_TAG, "Uninit", [this] { Impl::Uninit(); });
}

void ImAppInterfaceExport::Logout() {
  // The Refused overload posts a report that refused_ bound when the object was built, here
  // OnLogoutComplete with kZarnImErrNoMemory, so reporting this failure needs no allocation of its
  // own.
  zarn_export(
      VEXO_TAG, "Logout", [this] { Impl::Logout(); }, [&] { AbandonReport(Refused::kLogout); });
}

std::string ImAppInterfaceExport::AppId() {
  return zarn_export(VEXO_TAG, "AppId", [this] { return Impl::AppId(); });
}

ImAccount* ImAppInterfaceExport::AppAccount() {
  return zarn_export(VEXO_TAG, "AppAccount", [this] { return Impl::AppAccount(); });
}

ImNetwork* ImAppInterfaceExport::AppNetwork() {
  return zarn_export(VEXO_TAG, "AppNetwork", [this] { return Impl::AppNetwork(); });
}

ZarnImContact* ImAppInterfaceExport::AppContact() {
  return zarn_export(VEXO_TAG, "AppContact", [this] { return Impl::AppContact(); });
}

unsigned long ImAppInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return Impl::GetRealUin(); });
}

// No failure lambda. CancelImLogin reaches this same Impl::Cancel, with IM_CANCEL_TYPE_LOGIN.
void ImAppInterfaceExport::Cancel(ImCancelType type) {
  zarn_export(VEXO_TAG, "Cancel", [&] { Impl::Cancel(type); });
}

// Impl wraps the raw pointer in a shared_ptr made with the aliasing constructor from an empty
// owner, so the request uses the callback but never deletes it.
unsigned int ImAppInterfaceExport::SendAppRequest(const ImAppRequest& request,
                                                  ZarnImAppCallback* callback) {
  return zarn_export(VEXO_TAG, "SendAppRequest",
                     [&] { return Impl::SendAppRequest(request, callback); });
}

void ImAppInterfaceExport::CancelAppRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelAppRequest", [&] { Impl::CancelAppRequest(taskid); });
}

void ImAppInterfaceExport::StartImLogin() {
  // Refused::kLogin posts the prebuilt OnImLoginComplete with the no-memory code.
  zarn_export(
      VEXO_TAG, "StartImLogin", [this] { Impl::StartImLogin(); },
      [&] { AbandonReport(Refused::kLogin); });
}

// Impl::CancelImLogin calls Impl::Cancel directly, not this class's Cancel, so the work crosses
// zarn_export once, under this name.
void ImAppInterfaceExport::CancelImLogin() {
  zarn_export(VEXO_TAG, "CancelImLogin", [this] { Impl::CancelImLogin(); });
}

void ImAppInterfaceExport::InitImContact() {
  // Refused::kInitContacts posts the prebuilt OnInitContactsComplete with the no-memory code.
  zarn_export(
      VEXO_TAG, "InitImContact", [this] { Impl::InitImContact(); },
      [&] { AbandonReport(Refused::kInitContacts); });
}

std::vector<std::string> ImAppInterfaceExport::GetAllImContact() {
  return zarn_export(VEXO_TAG, "GetAllImContact", [this] { return Impl::GetAllImContact(); });
}

std::string ImAppInterfaceExport::GetContactByZarnimId(const std::string& zarnim_id) {
  return zarn_export(VEXO_TAG, "GetContactByZarnimId",
                     [&] { return Impl::GetContactByZarnimId(zarnim_id); });
}

void ImAppInterfaceExport::DeleteContactByZarnimId(const std::string& zarnim_id) {
  zarn_export(VEXO_TAG, "DeleteContactByZarnimId",
              [&] { Impl::DeleteContactByZarnimId(zarnim_id); });
}

void ImAppInterfaceExport::DeleteAllContacts() {
  zarn_export(VEXO_TAG, "DeleteAllContacts", [this] { Impl::DeleteAllContacts(); });
}

void ImAppInterfaceExport::UpdateContactAlias(const std::string& zarnim_id,
                                              const std::string& alias) {
  // The template AbandonReport builds OnUpdateContactAlias from the id and alias given, so the
  // application can match the failed report to its call. When the post does not happen, the
  // template reports the call as not started instead.
  zarn_export(
      VEXO_TAG, "UpdateContactAlias", [&] { Impl::UpdateContactAlias(zarnim_id, alias); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnUpdateContactAlias, kZarnImErrNoMemory, zarnim_id,
                      alias);
      });
}

void ImAppInterfaceExport::UploadImAvatarFile(const std::string& path) {
  // Upload and refresh share Refused::kAvatar. Either failure reaches the application as
  // OnAvatarUpdate with kZarnImErrNoMemory and an empty url, and nothing in the report tells which
  // call failed.
  zarn_export(
      VEXO_TAG, "UploadImAvatarFile", [&] { Impl::UploadImAvatarFile(path); },
      [&] { AbandonReport(Refused::kAvatar); });
}

void ImAppInterfaceExport::RefreshImAvatar(const std::string& url) {
  zarn_export(
      VEXO_TAG, "RefreshImAvatar", [&] { Impl::RefreshImAvatar(url); },
      [&] { AbandonReport(Refused::kAvatar); });
}

std::string ImAppInterfaceExport::GetImProfile() {
  return zarn_export(VEXO_TAG, "GetImProfile", [this] { return Impl::GetImProfile(); });
}

void ImAppInterfaceExport::UpdateImNickname(const std::string& nickname) {
  // The nickname is carried in OnNicknameUpdate, so the application learns which update failed.
  zarn_export(
      VEXO_TAG, "UpdateImNickname", [&] { Impl::UpdateImNickname(nickname); },
      [&] { AbandonReport(&ZarnImAppCallback::OnNicknameUpdate, kZarnImErrNoMemory, nickname); });
}

void ImAppInterfaceExport::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  // Arguments follow the callback's own order, id before code, as in
  // onHandleContactVerifyRequestComplete below; the accept flag is not part of the report.
  zarn_export(
      VEXO_TAG, "AcceptImFriendRequest", [&] { Impl::AcceptImFriendRequest(zarnim_id, accept); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnHandleContactVerifyRequestComplete, zarnim_id,
                      kZarnImErrNoMemory);
      });
}

std::vector<std::string> ImAppInterfaceExport::GetAllUnVerifyRequests() {
  return zarn_export(VEXO_TAG, "GetAllUnVerifyRequests",
                     [this] { return Impl::GetAllUnVerifyRequests(); });
}

void ImAppInterfaceExport::StartImSync(unsigned int scene, unsigned int selector) {
  zarn_export(VEXO_TAG, "StartImSync", [&] { Impl::StartImSync(scene, selector); });
}

void ImAppInterfaceExport::GetImTicket() {
  // OnGetThingTicket carries the no-memory code with an empty string and zero, since no ticket was
  // obtained.
  zarn_export(
      VEXO_TAG, "GetImTicket", [this] { Impl::GetImTicket(); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnGetThingTicket, kZarnImErrNoMemory, std::string(), 0u);
      });
}

void ImAppInterfaceExport::GetImPublicAccountQrcode(int scene) {
  // The empty string and zero fill the QR code fields of the report, since none was obtained.
  zarn_export(
      VEXO_TAG, "GetImPublicAccountQrcode", [&] { Impl::GetImPublicAccountQrcode(scene); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnGetPublicAccountQrCode, kZarnImErrNoMemory,
                      std::string(), 0u);
      });
}

std::string ImAppInterfaceExport::SendImTextMsg(const std::string& to_zarnim_id,
                                                const std::string& content) {
  // Returns whatever ImMessageSender's SendImTextMsg gives back, passed through zarn_export
  // unchanged.
  return zarn_export(VEXO_TAG, "SendImTextMsg",
                     [&] { return Impl::SendImTextMsg(to_zarnim_id, content); });
}

std::string ImAppInterfaceExport::SendImIotCmd(const std::string& to_zarnim_id,
                                               const std::string& type,
                                               const std::string& content) {
  return zarn_export(VEXO_TAG, "SendImIotCmd",
                     [&] { return Impl::SendImIotCmd(to_zarnim_id, type, content); });
}

void ImAppInterfaceExport::SetVoipAppid(const std::string& voip_appid) {
  zarn_export(VEXO_TAG, "SetVoipAppid", [&] { Impl::SetVoipAppid(voip_appid); });
}

void ImAppInterfaceExport::CreateImVoipRoom(const std::string& binder_username) {
  // The report carries zero and an empty string after the code, since no room was created.
  zarn_export(
      VEXO_TAG, "CreateImVoipRoom", [&] { Impl::CreateImVoipRoom(binder_username); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnCreateImVoipRoom, kZarnImErrNoMemory, 0ul,
                      std::string());
      });
}

// Unlike creating, hanging up and inviting, joining has no failure lambda and posts no report.
void ImAppInterfaceExport::JoinImVoipRoom(const std::string& groupid,
                                          const std::string& from_zarnim_id) {
  zarn_export(VEXO_TAG, "JoinImVoipRoom", [&] { Impl::JoinImVoipRoom(groupid, from_zarnim_id); });
}

void ImAppInterfaceExport::HangupImVoip(const std::string& binder_zarnim_id, int type,
                                        const std::string& groupid) {
  // The failure report names only the binder; type and groupid are not passed on to
  // OnHandupVoipComplete.
  zarn_export(
      VEXO_TAG, "HangupImVoip", [&] { Impl::HangupImVoip(binder_zarnim_id, type, groupid); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnHandupVoipComplete, kZarnImErrNoMemory,
                      binder_zarnim_id);
      });
}

void ImAppInterfaceExport::InviteImVoip(const std::string& groupid,
                                        const std::string& callee_zarnim_id) {
  // Both groupid and callee are repeated in OnInviteVoipComplete, so concurrent invites to one
  // room stay distinguishable.
  zarn_export(
      VEXO_TAG, "InviteImVoip", [&] { Impl::InviteImVoip(groupid, callee_zarnim_id); },
      [&] {
        AbandonReport(&ZarnImAppCallback::OnInviteVoipComplete, kZarnImErrNoMemory, groupid,
                      callee_zarnim_id);
      });
}

// cmdids arrives by value and is moved into Impl inside the lambda, so the list is copied at most
// once, at the call.
void ImAppInterfaceExport::SubscribeNotifyCmdids(unsigned long callbackid,
                                                 std::vector<unsigned int> cmdids) {
  zarn_export(VEXO_TAG, "SubscribeNotifyCmdids",
              [&] { Impl::SubscribeNotifyCmdids(callbackid, std::move(cmdids)); });
}

// Each notification from here to onContactUpdate passes no failure lambda, and each forwards to
// push_, profile_ or contact_reports_ as the Impl declares.
void ImAppInterfaceExport::onReceiveImMessage(unsigned int cmdid, const std::string& data) {
  zarn_export(VEXO_TAG, "onReceiveImMessage", [&] { Impl::onReceiveImMessage(cmdid, data); });
}

void ImAppInterfaceExport::onAvatarUpdate(int error, const std::string& url) {
  zarn_export(VEXO_TAG, "onAvatarUpdate", [&] { Impl::onAvatarUpdate(error, url); });
}

void ImAppInterfaceExport::onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                                        const std::string& request) {
  zarn_export(VEXO_TAG, "onContactVerifyRequestUpdate",
              [&] { Impl::onContactVerifyRequestUpdate(zarnim_id, request); });
}

void ImAppInterfaceExport::onHandleContactVerifyRequestComplete(const std::string& zarnim_id,
                                                                int error) {
  zarn_export(VEXO_TAG, "onHandleContactVerifyRequestComplete",
              [&] { Impl::onHandleContactVerifyRequestComplete(zarnim_id, error); });
}

void ImAppInterfaceExport::onUpdateContactAlias(int error, const std::string& zarnim_id,
                                                const std::string& alias) {
  zarn_export(VEXO_TAG, "onUpdateContactAlias",
              [&] { Impl::onUpdateContactAlias(error, zarnim_id, alias); });
}

void ImAppInterfaceExport::onReceiveCertainMessage(unsigned int type,
                                                   const ParsedImAppMessage& message) {
  zarn_export(VEXO_TAG, "onReceiveCertainMessage",
              [&] { Impl::onReceiveCertainMessage(type, message); });
}

void ImAppInterfaceExport::onContactUpdate(int type, const std::string& zarnim_id,
                                           const zarnim::Contact& contact) {
  zarn_export(VEXO_TAG, "onContactUpdate",
              [&] { Impl::onContactUpdate(type, zarnim_id, contact); });
}

// Not part of the public interface: the facades' adapters call it with a callback they share.
// Moving it into Impl hands that shared ownership to the request until its answer is over.
unsigned int ImAppInterfaceExport::SendAppRequest(const ImAppRequest& request,
                                                  std::shared_ptr<ZarnImAppCallback> callback) {
  return zarn_export(VEXO_TAG, "SendAppRequest",
                     [&] { return Impl::SendAppRequest(request, std::move(callback)); });
}

/*
 * Adapts the core object's full set of reports to the narrower callbacks of a brief or voice-call
 * facade. The facade's `SetCallback` calls `Connect`, which attaches its callback to one of two
 * relays and registers the adapter with the core; its release calls `Retire`. Reports that one of
 * the two callbacks carries go through `Forward`, which holds a strong reference to the adapter
 * while the relay calls out. Every other report is only traced. The two relays are the only state
 * that the setters and the forwards share.
 */
#include "zarnim/zarn_im_interface/zarn_im_app_callbackimp.h"

#include <functional>
#include <utility>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_impl.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"

// A non-null callback is attached in place of the one held before; null goes to `Detach`, leaving
// the relay with no callback.
void ZarnImAppCallbackImpInner::SetRealCallback(ZarnImBriefCallback* callback) {
  if (callback != nullptr) {
    real_callback_.Attach(callback);
  } else {
    real_callback_.Detach();
  }
}

void ZarnImAppCallbackImpInner::SetVoipCallback(ZarnImVoipCallback* callback) {
  if (callback != nullptr) {
    voip_callback_.Attach(callback);
  } else {
    voip_callback_.Detach();
  }
}

// Shared by both `Connect` overloads. The adapter registers itself as both registrant and
// callback, so the core reaches the application only through the relay.
template <class Callback>
void ZarnImAppCallbackImpInner::ConnectRelay(ImAppInterfaceImpl* core,
                                             ZarnReportRelay<Callback>* relay, Callback* callback) {
  if (callback != nullptr) {
    VEXO_LOG(1, "SetCallback 1 %_", static_cast<const void*>(callback));
    relay->Attach(callback);
    // The callback is attached before the registration, so the first report the core sends after
    // registering already finds it.
    core->AddRegistration(this, this);
    return;
  }
  VEXO_LOG(1, "SetCallback null");
  // The registration's id is the adapter's address, the same value that `RemoveCallback` takes as
  // its callbackid. The registration is removed before the relay is detached.
  core->RemoveRegistration(reinterpret_cast<unsigned long>(this), this);
  relay->Detach();
}

void ZarnImAppCallbackImpInner::Connect(ImAppInterfaceImpl* core, ZarnImBriefCallback* callback) {
  ConnectRelay(core, &real_callback_, callback);
}

void ZarnImAppCallbackImpInner::Connect(ImAppInterfaceImpl* core, ZarnImVoipCallback* callback) {
  ConnectRelay(core, &voip_callback_, callback);
}

void ZarnImAppCallbackImpInner::Retire(const std::string& appid,
                                       std::shared_ptr<ImAppInterfaceImpl>&& core) {
  // The core is let go of first, so the registry stops choosing the adapter for new reports. The
  // two detaches then wait out any report still forwarding in it on another thread.
  ImAppRegistry::Release(appid, std::move(core), this);
  SetRealCallback(nullptr);
  SetVoipCallback(nullptr);
}

// `Args` are taken by value, so callers wrap strings and messages in `std::cref`; a cheap
// reference_wrapper is then passed instead of a copy.
template <class Callback, class Method, class... Args>
void ZarnImAppCallbackImpInner::Forward(ZarnReportRelay<Callback>& relay, Method method,
                                        Args... args) {
  // The callback may release the facade, whose reference may be the last one; null for an
  // adapter that no std::shared_ptr owns (one on a test's stack).
  const std::shared_ptr<ZarnImAppCallbackImpInner> self = weak_from_this().lock();
  relay.Forward(method, args...);
}

void ZarnImAppCallbackImpInner::OnReceiveAppResponse(unsigned int taskid, int error,
                                                     const ImAppResponse* response) {
  VEXO_SCOPED_LOG(0, "taskid = %_, errorCode = %_", taskid, error);
  Forward(real_callback_, &ZarnImBriefCallback::OnReceiveAppResponse, taskid, error, response);
}

void ZarnImAppCallbackImpInner::OnReceiveAppMessage(unsigned int cmdid,
                                                    const ImAppMessage& message) {
  VEXO_SCOPED_LOG(0, "cmdid = %_", cmdid);
  Forward(real_callback_, &ZarnImBriefCallback::OnReceiveAppMessage, cmdid, std::cref(message));
}

// Parsed messages have no slot in either facade callback, so they are only traced.
void ZarnImAppCallbackImpInner::OnReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnAppSessionTimeout() {
  VEXO_SCOPED_LOG(0, "");
  Forward(real_callback_, &ZarnImBriefCallback::OnAppSessionTimeout);
}

void ZarnImAppCallbackImpInner::OnImLoginComplete(int error) {
  VEXO_SCOPED_LOG(0, "");
  Forward(real_callback_, &ZarnImBriefCallback::OnImLoginComplete, error);
}

// The brief callback has no logout slot; only the log line remains of this report.
void ZarnImAppCallbackImpInner::OnLogoutComplete(int error) {
  VEXO_SCOPED_LOG(0, "errorCode = %_", error);
}

void ZarnImAppCallbackImpInner::OnGetThingTicket(int, const std::string&, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnGetPublicAccountQrCode(int, const std::string&, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

// Ticket and QR-code reports, like the message, avatar, nickname, alias, friend-request and
// contact reports below, belong to the full facade's callback. The core reaches that callback
// directly, so here they end in a trace.
void ZarnImAppCallbackImpInner::OnThingTicketAndQrCodeTimeout() { VEXO_SCOPED_LOG(0, ""); }

void ZarnImAppCallbackImpInner::OnCreateImVoipRoom(int error, unsigned long roomid,
                                                   const std::string& groupid) {
  VEXO_SCOPED_LOG(0, "");
  // Room results go through the voice-call relay, which is separate from the brief one, so either
  // facade's callback can be replaced without touching the other.
  Forward(voip_callback_, &ZarnImVoipCallback::OnCreateImVoipRoom, error, roomid,
          std::cref(groupid));
}

void ZarnImAppCallbackImpInner::OnReceiveZarnVoipNotify(unsigned long roomid,
                                                        const std::string& groupid,
                                                        const std::string& from_zarnim_id,
                                                        bool room_valid) {
  VEXO_SCOPED_LOG(0, "");
  Forward(voip_callback_, &ZarnImVoipCallback::OnReceiveZarnVoipNotify, roomid, std::cref(groupid),
          std::cref(from_zarnim_id), room_valid);
}

// Third-party notices are traced only; neither facade callback carries them.
void ZarnImAppCallbackImpInner::OnReceiveZarnThirdNotify(unsigned int, const std::string&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnHandupVoipComplete(int error,
                                                     const std::string& binder_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  Forward(voip_callback_, &ZarnImVoipCallback::OnHandupVoipComplete, error,
          std::cref(binder_zarnim_id));
}

void ZarnImAppCallbackImpInner::OnSendMsgResult(int, const std::string&) { VEXO_SCOPED_LOG(0, ""); }

void ZarnImAppCallbackImpInner::OnAvatarUpdate(int, const std::string&) { VEXO_SCOPED_LOG(0, ""); }

void ZarnImAppCallbackImpInner::OnNicknameUpdate(int, const std::string&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnUpdateContactAlias(int, const std::string&, const std::string&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnContactVerifyRequestUpdate(const std::string&,
                                                             const std::string&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnHandleContactVerifyRequestComplete(const std::string&, int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnInitContactsComplete(int) { VEXO_SCOPED_LOG(0, ""); }

void ZarnImAppCallbackImpInner::OnContactUpdate(int, const std::string&, const std::string&) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImAppCallbackImpInner::OnContactsCleared() { VEXO_SCOPED_LOG(0, ""); }

void ZarnImAppCallbackImpInner::OnInviteVoipComplete(int error, const std::string& groupid,
                                                     const std::string& invited_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  Forward(voip_callback_, &ZarnImVoipCallback::OnInviteVoipComplete, error, std::cref(groupid),
          std::cref(invited_zarnim_id));
}

// All four arguments are passed on unchanged, with the strings by reference and `type` by value.
void ZarnImAppCallbackImpInner::OnVoipHanguped(const std::string& from_zarnim_id,
                                               const std::string& from_openid,
                                               const std::string& groupid, int type) {
  VEXO_SCOPED_LOG(0, "");
  Forward(voip_callback_, &ZarnImVoipCallback::OnVoipHanguped, std::cref(from_zarnim_id),
          std::cref(from_openid), std::cref(groupid), type);
}

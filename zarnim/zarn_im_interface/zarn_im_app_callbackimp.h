#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACKIMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACKIMP_H_

#include <memory>
#include <string>

#include "common/zarn_report_relay.h"
#include "zarn_im_interface/zarn_im_app_callback.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"

class ImAppInterfaceImpl;

// Registered with the core object in place of a brief or voice-call facade's callback: it hears
// every report of the core, traces it, and passes on those that the brief callback (login,
// raw responses, messages, session time-out) or the voice-call callback (rooms) carry.
// Thread rule: any thread. Each application callback sits behind a relay, so replacing it, or
// setting it to null, returns only once no report of another thread is inside the one let go.
// Owned through std::shared_ptr by its facade, by a raw request sent through it until the
// request's answer is over, and by a forward while it runs (see `Retire`).
class ZarnImAppCallbackImpInner : public ZarnImAppCallback,
                                  public std::enable_shared_from_this<ZarnImAppCallbackImpInner> {
 public:
  ZarnImAppCallbackImpInner() = default;
  ZarnImAppCallbackImpInner(const ZarnImAppCallbackImpInner&) = delete;
  ZarnImAppCallbackImpInner& operator=(const ZarnImAppCallbackImpInner&) = delete;

  // Another callback, or null, stops the forwards to the one set before, once a forward running
  // in it on another thread has returned.
  void SetRealCallback(ZarnImBriefCallback* callback);
  void SetVoipCallback(ZarnImVoipCallback* callback);
  // A facade's `SetCallback`: a callback is set and the adapter registered with `core`, as its
  // own registrant; null takes the adapter out of `core`'s registry and then detaches the
  // callback, so that a report that took the adapter before its removal does not reach the
  // callback either.
  void Connect(ImAppInterfaceImpl* core, ZarnImBriefCallback* callback);
  void Connect(ImAppInterfaceImpl* core, ZarnImVoipCallback* callback);
  // A brief or voice-call facade's release: lets go of `core`, the object of `appid` (the adapter
  // leaves its registry unless the release deletes the object), and detaches both callbacks.
  // Once it has returned no report of another thread reaches the adapter, so the facade's
  // reference may be its last; a report running in it on this thread (the release may be made
  // from inside one) holds it until that report returns.
  void Retire(const std::string& appid, std::shared_ptr<ImAppInterfaceImpl>&& core);

  void OnReceiveAppResponse(unsigned int taskid, int error, const ImAppResponse* response) override;
  void OnReceiveAppMessage(unsigned int cmdid, const ImAppMessage& message) override;
  void OnReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) override;
  void OnAppSessionTimeout() override;
  void OnImLoginComplete(int error) override;
  void OnLogoutComplete(int error) override;
  void OnGetThingTicket(int error, const std::string& ticket, unsigned int expiry) override;
  void OnGetPublicAccountQrCode(int error, const std::string& path, unsigned int expiry) override;
  void OnThingTicketAndQrCodeTimeout() override;
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override;
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string& groupid,
                               const std::string& from_zarnim_id, bool room_valid) override;
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override;
  void OnHandupVoipComplete(int error, const std::string& binder_zarnim_id) override;
  void OnSendMsgResult(int error, const std::string& client_msgid) override;
  void OnAvatarUpdate(int error, const std::string& url) override;
  void OnNicknameUpdate(int error, const std::string& nickname) override;
  void OnUpdateContactAlias(int error, const std::string& zarnim_id,
                            const std::string& alias) override;
  void OnContactVerifyRequestUpdate(const std::string& zarnim_id,
                                    const std::string& request) override;
  void OnHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) override;
  void OnInitContactsComplete(int error) override;
  void OnContactUpdate(int type, const std::string& zarnim_id, const std::string& contact) override;
  void OnContactsCleared() override;
  void OnInviteVoipComplete(int error, const std::string& groupid,
                            const std::string& invited_zarnim_id) override;
  void OnVoipHanguped(const std::string& from_zarnim_id, const std::string& from_openid,
                      const std::string& groupid, int type) override;

 private:
  template <class Callback>
  void ConnectRelay(ImAppInterfaceImpl* core, ZarnReportRelay<Callback>* relay, Callback* callback);
  // Forwards through `relay`, holding the adapter while the callback runs.
  template <class Callback, class Method, class... Args>
  void Forward(ZarnReportRelay<Callback>& relay, Method method, Args... args);

  ZarnReportRelay<ZarnImBriefCallback> real_callback_;
  ZarnReportRelay<ZarnImVoipCallback> voip_callback_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACKIMP_H_

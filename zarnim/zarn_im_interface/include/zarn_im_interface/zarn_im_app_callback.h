#ifndef ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACK_H_
#define ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACK_H_

#include <string>

#include "zarn_abi/zarn_abi_check.h"
#include "zarn_im_api.pb.h"

// Receives the results and pushes of one application id's IM core object. Implemented by the
// application, registered with `ZarnImAppInterface::SetCallback` and kept alive until it is
// removed, or `Uninit` or the application's `DestroyImAppInterface` has returned; the IM half
// never deletes it. Each report goes once to every registered callback in ascending order of
// address, on a thread of the library's (most often the IM request looper, also for the -422
// report of a call made while the object is not started) after the call that caused it has
// returned; only `InitImContact`'s `OnInitContactsComplete(0)` of contacts downloaded already and
// `AcceptImFriendRequest`'s -1 for a request not stored come on the calling thread before it
// returns, so the application holds no lock that its callback takes across those two calls. An
// operation must not block on a thread that is inside `Uninit`, which waits for running reports.
// Every operation does nothing unless overridden.
// An operation should not throw. If it does, libzarn catches the exception where it made the
// call, logs one level-4 line with the operation's name and the exception's `what()` (or that
// it was no `std::exception`), and goes on as if the operation had returned: the callbacks
// after it hear the same report, the work that reported (a page of contacts, a download, a
// request) ends as it would have, and later reports come as usual. The same holds for the
// brief and voice-call callbacks, which hear their reports through this interface.
class ZarnImAppCallback {
 public:
  virtual ~ZarnImAppCallback() = default;

  // Only to the callback passed with the request, while it is registered; never once
  // `CancelAppRequest` of the task has returned.
  virtual void OnReceiveAppResponse(unsigned int /*taskid*/, int /*error*/,
                                    const ImAppResponse* /*response*/) {}
  virtual void OnReceiveAppMessage(unsigned int /*cmdid*/, const ImAppMessage& /*message*/) {}
  virtual void OnReceiveCertainMessage(unsigned int /*type*/,
                                       const ParsedImAppMessage& /*message*/) {}
  virtual void OnAppSessionTimeout() {}
  // 0 once the login succeeded (before the own profile is fetched), else the transport error,
  // 1 for an unreadable reply, the server's return code, -401 when the network library did not
  // take the request, -402 when no random key could be made, -421 for lack of memory, or -422
  // when the object is not started. A cancelled login reports nothing.
  virtual void OnImLoginComplete(int /*error*/) {}
  // 0: the logout sends nothing; -422 when the object is not started.
  virtual void OnLogoutComplete(int /*error*/) {}
  virtual void OnGetThingTicket(int /*error*/, const std::string& /*ticket*/,
                                unsigned int /*expiry*/) {}
  // 0 with the path of the image file in the cache directory; else the code and "": the
  // transport error, 1 for an unreadable reply, the server's return code, -411 when the file
  // could not be written, or -422 when the object is not started. Only the newest request of each
  // kind (ticket, QR code) is reported.
  virtual void OnGetPublicAccountQrCode(int /*error*/, const std::string& /*path*/,
                                        unsigned int /*expiry*/) {}
  virtual void OnThingTicketAndQrCodeTimeout() {}
  virtual void OnCreateImVoipRoom(int /*error*/, unsigned long /*roomid*/,
                                  const std::string& /*groupid*/) {}
  virtual void OnReceiveZarnVoipNotify(unsigned long /*roomid*/, const std::string& /*groupid*/,
                                       const std::string& /*from_zarnim_id*/, bool /*room_valid*/) {
  }
  virtual void OnReceiveZarnThirdNotify(unsigned int /*cmdid*/, const std::string& /*body*/) {}
  virtual void OnHandupVoipComplete(int /*error*/, const std::string& /*binder_zarnim_id*/) {}
  virtual void OnSendMsgResult(int /*error*/, const std::string& /*client_msgid*/) {}
  virtual void OnAvatarUpdate(int /*error*/, const std::string& /*url*/) {}
  virtual void OnNicknameUpdate(int /*error*/, const std::string& /*nickname*/) {}
  // 0 once the server took the alias and the stored contact has it, and 0 with nothing sent for
  // an id that is not stored; else the last failure after the retries: the transport
  // error, 1 for an unreadable reply, the server's return code, -401 when not sent, -414 when
  // the store could not take it, -421 for lack of memory, or -422 when the object is not started.
  virtual void OnUpdateContactAlias(int /*error*/, const std::string& /*zarnim_id*/,
                                    const std::string& /*alias*/) {}
  virtual void OnContactVerifyRequestUpdate(const std::string& /*zarnim_id*/,
                                            const std::string& /*request*/) {}
  // 0 once the server accepted and the request is no longer stored (one that the store could
  // not forget at once is forgotten at its retry, and reported then), -1 for a request not
  // stored, -2 for the server's final refusal (forgotten), else the last failure after the
  // retries, with the request still stored: -414 when it was accepted but could not be
  // forgotten. The new friend comes by a sync that the server starts, whose `OnContactUpdate`
  // may come before or after this report.
  virtual void OnHandleContactVerifyRequestComplete(const std::string& /*zarnim_id*/,
                                                    int /*error*/) {}
  virtual void OnInitContactsComplete(int /*error*/) {}
  virtual void OnContactUpdate(int /*type*/, const std::string& /*zarnim_id*/,
                               const std::string& /*contact*/) {}
  virtual void OnContactsCleared() {}
  virtual void OnInviteVoipComplete(int /*error*/, const std::string& /*groupid*/,
                                    const std::string& /*invited_zarnim_id*/) {}
  virtual void OnVoipHanguped(const std::string& /*from_zarnim_id*/,
                              const std::string& /*from_openid*/, const std::string& /*groupid*/,
                              int /*type*/) {}
};

#endif  // ZARN_IM_INTERFACE_ZARN_IM_APP_CALLBACK_H_

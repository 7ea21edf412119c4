#ifndef ZARN_DEV_INTERFACE_ZARN_DEV_CALLBACK_H_
#define ZARN_DEV_INTERFACE_ZARN_DEV_CALLBACK_H_

#include "zarn_abi/zarn_abi_check.h"
#include "zarn_dev_api.pb.h"

// Receives the device half's results and events. Implemented by the application, set with
// `ZarnDevInterface::SetCallback` before `Init` and kept alive until `Uninit` has returned; the
// device half never deletes it. `Uninit` leaves it set, so a `StartDevLogin` or `Logout` called
// after it reports -310 to it: an application that frees it sets null first. Each operation names
// the thread it is called on, never the one inside the call that caused the report, so that a lock
// the application holds across a call never meets its callback; an operation must not block on a
// thread that is inside
// `ZarnDevInterface::Uninit`, which waits for running callbacks. An operation should not throw. If
// it does, libzarn catches the exception where it made the call, logs one level-4 line with the
// operation's name and the exception's `what()` (or that it was no `std::exception`), and goes on
// as if the operation had returned: the request's result is not owed any more, the login and logout
// end as reported, and the connection's changes go on being reported. The exception reaches no
// thread of libzarn or of the network library.
class ZarnDevCallback {
 public:
  virtual ~ZarnDevCallback() = default;

  // 1 when the long-lived connection came up, 0 when it went down. On the network library's
  // thread.
  virtual void OnLonglinkStateChanged(int connected) = 0;
  // The result of `SendDevRequest` under the task id it returned: 0 and the reply, or the
  // transport error and null. `response` is valid only during the call. On the support
  // library's default executor.
  virtual void OnReceiveDevResponse(unsigned int taskid, int errcode,
                                    const ZarnDevResponse* response) = 0;
  // Two entries that belong to the application; the device half never calls them.
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  // 0 when the device is logged in, else the error code of the last attempt: the transport
  // error, 1 for an unreadable reply, the server's return code, or a local code:
  //   -301  the IoT binding has no device signature
  //   -302  the device signature decodes to nothing
  //   -303  no random key could be made; nothing was sent
  //   -304  the server said yes but the account does not say logged in
  //   -306  the request could not be sent (the device has no network object)
  //   -309  the login could not start for lack of memory
  //   -310  the device half is not started
  // On the device looper, after `StartDevLogin` has returned, also while the half is not started
  // (-310, or -309). Never -305: a device whose looper cannot be started fails its `Init` (the
  // log line carries -305) and its login reports -310, and a started device's login runs on
  // its looper, which it therefore never finds missing.
  virtual void OnDevLoginComplete(int code) = 0;
  // 0, the transport error, 1 for an unreadable reply, the server's return code, -306 when the
  // request could not be sent, -309 when the logout could not start for lack of memory, or -310
  // when the device half is not started; the saved Zarn id is cleared whatever the code, but for
  // -309 and -310. On the device looper, after `Logout` has returned, also while the half is not
  // started.
  virtual void OnDevLogoutComplete(int code) = 0;
};

#endif  // ZARN_DEV_INTERFACE_ZARN_DEV_CALLBACK_H_

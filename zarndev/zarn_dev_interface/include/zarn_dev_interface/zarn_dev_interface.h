#ifndef ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_H_
#define ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_H_

#include <cstdint>
#include <string>

#include "zarn_abi/zarn_abi_check.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_callback.h"

// libzarn.so is built with hidden symbols; what an application calls carries this mark.
#define ZARN_DEV_EXPORT __attribute__((visibility("default")))

// The device half of libzarn.so: starts the network library and the device's looper, keeps the
// device identity in "dev_account.ini" under the start configuration's file directory, logs
// the device in and out and relays the application's own requests. Results come through the
// `ZarnDevCallback`. One process-wide object from `GetZarnDevInterface`; its operations are
// called from one application thread at a time.
class ZarnDevInterface {
 public:
  virtual ~ZarnDevInterface() = default;

  virtual void SetCallback(ZarnDevCallback* callback) = 0;
  virtual ZarnDevCallback* GetCallback() = 0;
  // Adds a log appender that writes into the network library's log file at `path`, and sets
  // the log level. May be called before `Init`.
  virtual void InitLog(const std::string& path, int level) = 0;
  // Starts the device half; a broken start configuration starts nothing. A second call while
  // started changes nothing.
  virtual void Init(const ZarnDevInitParameter& param) = 0;
  // Stops it: cancels the login and logout, drops pending requests without a result and
  // returns when no callback runs or follows.
  virtual void Uninit() = 0;
  // 0 idle, 1 login started, 2 logged in, 3 no Zarn id saved, 4 logout in progress.
  virtual std::uint16_t GetAccountState() = 0;
  // Result through `OnDevLogoutComplete`. While the half is not started (before `Init`, after
  // one that started nothing, after `Uninit`) it sends nothing and reports -310 to the callback
  // set at the call, while it stays set, on the device looper after it has returned, unless
  // `Uninit` or the object's end comes first.
  virtual void Logout() = 0;
  virtual std::string GetToken() = 0;
  virtual std::uint64_t GetRealUin() = 0;
  // `ZarnDevCancelType_All` cancels the login and the logout, any other kind the one of it: the
  // whole operation, with its retries still to come and a logout not sent yet. Once it has
  // returned, the operation sends nothing more and reports nothing; a step or report of it
  // running on another thread ends first, so the caller must not hold up that thread meanwhile.
  // From inside a callback it returns at once: a report of the operation running on another
  // thread may still end afterwards (it may be waiting for this callback), and does nothing more.
  // A later `StartDevLogin` or `Logout` starts afresh.
  virtual void Cancel(ZarnDevCancelType type) = 0;
  // Returns the task id of the request (0 when it could not be sent, also while the half is not
  // started, and then no result follows); the result comes through `OnReceiveDevResponse` with
  // that id.
  virtual unsigned int SendDevRequest(const ZarnDevRequest& request) = 0;
  // A cancelled request gets no result; a result already being reported on another thread ends
  // before this returns, so the caller must not hold up that thread meanwhile.
  virtual void CancelDevRequest(unsigned int taskid) = 0;
  // Result through `OnDevLoginComplete`; while the half is not started, -310 as for `Logout`.
  virtual void StartDevLogin() = 0;
  virtual std::string GetZarnId() = 0;
  // Hands the proxy settings to the network library unchanged.
  virtual void SetProxyInfo(const std::string& bytes) = 0;
};

extern "C" {

// The process-wide interface object, made on first use; null when it cannot be made (out of
// memory).
ZARN_DEV_EXPORT ZarnDevInterface* GetZarnDevInterface();
// Deletes the object (stopping it first) and forgets it; null only forgets it.
ZARN_DEV_EXPORT void DestroyZarnDevInterface(ZarnDevInterface* instance);
}

#endif  // ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_H_

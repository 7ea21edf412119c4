#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_login_chain.h"

#include <new>
#include <utility>

#include "common/zarn_result_codes.h"
#include "zarndev/qorv/cancel_exception.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

template <typename... Args>
qorv::promise RejectedPromise(Args... values) {
  return qorv::make_promise(nullptr, [&](qorv::deferred d) { d.reject(values...); });
}

}  // namespace

void ImLoginChain::StartImLogin() {
  VEXO_SCOPED_LOG(0, "");
  const ImCoreContext::StartPass started(core_);
  if (!ImCoreContext::Started(started)) {
    return core_.ReportNotStarted(&ZarnImAppCallback::OnImLoginComplete, kZarnImErrNotStarted);
  }
  ImCancelTable& cancels = core_.Cancels();
  const unsigned long serial = cancels.NewCall(IM_CANCEL_TYPE_LOGIN);
  ImAuthParams params;
  params.set_appid(core_.AppId());
  // What the login's end needs (its cancel entries, its chain) is made before the request goes
  // out, while memory is there: once it is out, its report cannot be lost to a shortage, nor its
  // profile request to the cancel of a stop. The login's promise, held weakly (the chain must not
  // keep its own head alive), is known once the request is out, before the chain can run.
  ImCancelTable::Entry entry = ImCancelTable::MakeEntry(IM_CANCEL_TYPE_LOGIN);
  const Entry profile_entry =
      std::make_shared<ImCancelTable::Entry>(ImCancelTable::MakeEntry(IM_CANCEL_TYPE_LOGIN));
  const auto own = std::make_shared<std::weak_ptr<qorv::promise_base>>();
  // On the login's own executor, the request looper, where the failure step behind it runs.
  qorv::promise result = qorv::make_promise(get_im_executor(), [](qorv::deferred) {});
  // A step runs under the lock of its promise, which a cancel of the entry takes: the login's
  // entry ends before its result is reported, so that no cancel waits for the application's
  // callback, and the profile request is registered anew after the report.
  result
      .then([this, gate = started.gate(), serial, own, profile_entry](int code) {
        // Checked before any member is reached: the object may be gone when the answer comes.
        ZarnWorkGate::Pass pass(*gate);
        if (!pass || !core_.Cancels().EndCall(IM_CANCEL_TYPE_LOGIN, *own, serial)) {
          return RejectedPromise(qorv::cancel_exception());
        }
        return OnLoginResult(gate, serial, profile_entry, code);
      })
      .fail([this, gate = started.gate(), serial](int code) {
        ZarnWorkGate::Pass pass(*gate);
        // The result step took the login's entry and queued this step behind it: a cancel or a
        // newer login that came in between found nothing to cancel, and is seen only here.
        if (!pass || !core_.Cancels().IsNewest(IM_CANCEL_TYPE_LOGIN, serial)) return;
        core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnImLoginComplete, code);
      });
  qorv::promise login = ZarnImLoginAsync(core_.Network(), core_.Account(), params);
  *own = login.state();
  cancels.SetCancel(IM_CANCEL_TYPE_LOGIN, login, serial, std::move(entry));
  login.forward_to(result);
}

qorv::promise ImLoginChain::OnLoginResult(const Gate& gate, unsigned long serial,
                                          const Entry& entry, int code) {
  ImCallbackRegistry& callbacks = core_.Callbacks();
  if (code != 0) {
    try {
      return RejectedPromise(code);
    } catch (const std::bad_alloc&) {
      // The failure cannot be handed to the step that reports it: it is reported here, and the
      // chain ends on the exception, which that step does not take.
      callbacks.ReportToAll(*gate, &ZarnImAppCallback::OnImLoginComplete, code);
      throw;
    }
  }
  callbacks.ReportToAll(*gate, &ZarnImAppCallback::OnImLoginComplete, 0);
  // A callback may have stopped the object (the account and the adapter are then gone), or
  // cancelled this login or started a newer one: the profile of this login is then not wanted.
  ZarnWorkGate::Pass still(*gate);
  ImCancelTable& cancels = core_.Cancels();
  if (!still || !cancels.IsNewest(IM_CANCEL_TYPE_LOGIN, serial)) {
    return RejectedPromise(qorv::cancel_exception());
  }
  qorv::promise profile = ZarnImGetProfileAsync(core_.Network(), core_.Account());
  // A cancel or a newer login that came since the check cancels the profile request at once.
  cancels.SetCancel(IM_CANCEL_TYPE_LOGIN, profile, serial, std::move(*entry));
  return profile.then(
      [this, gate, serial, own = std::weak_ptr<qorv::promise_base>(profile.state())](
          int profile_code, const zarn::ModUserInfo& info) {
        ZarnWorkGate::Pass pass(*gate);
        // A cancel that comes once the profile has arrived finds the request settled and cannot
        // stop this step, which is then queued: the call tells. One that comes while the step
        // stores waits for it, since the step holds the lock of the promise that the cancel takes
        // (one from inside a report of another thread leaves itself to this step instead).
        if (!pass || !core_.Cancels().IsNewest(IM_CANCEL_TYPE_LOGIN, serial)) return;
        OnProfileResult(profile_code, info);
        if (auto state = own.lock()) {
          core_.Cancels().RemoveCancel(IM_CANCEL_TYPE_LOGIN, qorv::promise(state));
        }
      });
}

void ImLoginChain::OnProfileResult(int code, const zarn::ModUserInfo& profile) {
  if (code != 0) {
    VEXO_LOG(4, "imGetProfile error, errCode=%_", code);
    return;
  }
  VEXO_LOG(1, "imGetProfile errCode=%_ nickname=%_ url=%_ uin=%_", code, profile.nickname(),
           profile.bigheadimgurl(), profile.uin());
  ImAccount* account = core_.Account();
  ImAccount::Commiter commiter(account);
  account->Set(kImKeyZarnImNickname, profile.nickname());
  account->Set(kImKeyZarnImSmallAvatar, profile.smallheadimgurl());
  account->Set(kImKeyZarnImBigAvatar, profile.bigheadimgurl());
}

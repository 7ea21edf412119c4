#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_own_profile.h"

#include <new>

#include "common/zarn_result_codes.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"

namespace {

// The operation-log entry type of a nickname change.
constexpr unsigned int kImOplogModNickName = 8;

}  // namespace

void ImOwnProfile::UploadImAvatarFile(const std::string& path) {
  VEXO_SCOPED_LOG(0, "");
  if (!core_.PostOwned([this, path](const std::shared_ptr<ZarnWorkGate>& gate) {
        __DoUploadAvatar(gate, path);
      })) {
    ImCoreContext::LogNotInit();
    core_.ReportNotStarted(&ZarnImAppCallback::OnAvatarUpdate, kZarnImErrNotStarted, std::string());
  }
}

void ImOwnProfile::__DoUploadAvatar(const std::shared_ptr<ZarnWorkGate>& gate,
                                    const std::string& path) {
  // An upload that cannot begin, or be waited for, for lack of memory is reported as failed:
  // nothing else would report it. Once the continuation that reports its end is installed, the
  // catch reports only when it has taken that end away, so that none reports twice.
  qorv::promise upload;
  try {
    upload = uploads_.startUpload(path, core_.Network(), core_.Account(), gate);
    upload
        .then([this, gate](int code, const std::string& url) {
          ZarnWorkGate::Pass pass(*gate);
          if (pass) onAvatarUpdate(code, url);
        })
        .fail([this, gate](const std::bad_alloc&) {
          // A step of the upload ran out of memory: the upload ended there.
          ZarnWorkGate::Pass pass(*gate);
          if (pass) onAvatarUpdate(kZarnImErrNoMemory, "");
        });
  } catch (const std::bad_alloc&) {
    // An upload whose end came first reports it: the cancel leaves a settled promise as it is.
    if (upload.state() != nullptr) {
      qorv::contain("the upload's report could not be withdrawn, it reports once it ends",
                    [&upload] { upload.cancel(); });
      if (upload.state()->status() == qorv::promise_status::resolved) return;
    }
    VEXO_LOG(4, "no memory to begin the avatar upload, it ends with %_", kZarnImErrNoMemory);
    onAvatarUpdate(kZarnImErrNoMemory, "");
  }
}

void ImOwnProfile::RefreshImAvatar(const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  if (!Refresh(url)) {
    ImCoreContext::LogNotInit();
    core_.ReportNotStarted(&ZarnImAppCallback::OnAvatarUpdate, kZarnImErrNotStarted, url);
  }
}

bool ImOwnProfile::Refresh(const std::string& url) {
  return core_.TryPostCall(
      IM_CANCEL_TYPE_REFRESH_AVATAR,
      [this, url] { return ZarnImRefreshAvatarAsync(core_.Network(), core_.Account(), url); },
      ImCoreContext::kNoLog,
      [url](int code) {
        VEXO_LOG(1, "RefreshAvatar errCode=%_", code);
        return calling(&ZarnImAppCallback::OnAvatarUpdate, code, url);
      },
      &ZarnImAppCallback::OnAvatarUpdate, url);
}

std::string ImOwnProfile::GetImProfile() {
  zarnim::UserProfileInfo profile;
  const ImCoreContext::StartPass started(core_);
  if (!ImCoreContext::Started(started)) return profile.SerializeAsString();
  ImAccount& account = *core_.Account();
  profile.set_zarnimid(account.Get(kImKeyZarnImId));
  profile.set_uin(account.Get<kImIndexZarnImUin>());
  profile.set_smallheadurl(account.Get(kImKeyZarnImSmallAvatar));
  profile.set_bigheadurl(account.Get(kImKeyZarnImBigAvatar));
  profile.set_nickname(account.Get(kImKeyZarnImNickname));
  return profile.SerializeAsString();
}

void ImOwnProfile::UpdateImNickname(const std::string& nickname) {
  zarn::ModNickNameOplog entry;
  entry.set_newnickname(nickname);
  ImOplogParams params;
  params.set_type(kImOplogModNickName);
  params.set_buf(entry.SerializeAsString());
  core_.PostCall(
      IM_CANCEL_TYPE_UPDATE_NICKNAME,
      [this, params] { return ZarnImOplogsAsync(core_.Network(), core_.Account(), params); },
      ImCoreContext::kNoLog,
      [nickname](int code) {
        VEXO_LOG(1, "UpdateImNickname errCode=%_", code);
        return calling(&ZarnImAppCallback::OnNicknameUpdate, code, nickname);
      },
      &ZarnImAppCallback::OnNicknameUpdate, nickname);
}

void ImOwnProfile::onAvatarUpdate(int error, const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  if (error == 0) {
    // The upload was accepted and its file stored: a stop that began since ends it here, as it
    // would end the refresh, without a report. It was no call of a stopped object.
    Refresh(url);
    return;
  }
  const ImCoreContext::StartPass started(core_);
  if (!started) return;
  core_.Callbacks().ReportToAll(*started.gate(), &ZarnImAppCallback::OnAvatarUpdate, error, url);
}

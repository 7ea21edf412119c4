#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_own_profile.h"

#include "qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_interface/zarn_im_app_interface.h"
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
    ImAppInterfaceImpl::LogNotInit();
  }
}

void ImOwnProfile::__DoUploadAvatar(const std::shared_ptr<ZarnWorkGate>& gate,
                                    const std::string& path) {
  core_.avatar_manager_->startUpload(path, core_.network_, core_.account_, gate)
      .then([this, gate](int code, const std::string& url) {
        ZarnWorkGate::Pass pass(*gate);
        if (pass) onAvatarUpdate(code, url);
      });
}

void ImOwnProfile::RefreshImAvatar(const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  core_.PostCall(
      IM_CANCEL_TYPE_REFRESH_AVATAR,
      [this, url] { return ZarnImRefreshAvatarAsync(core_.network_, core_.account_, url); },
      ImAppInterfaceImpl::kNoLog,
      [url](int code) {
        VEXO_LOG_AS(1, "RefreshImAvatar", "RefreshAvatar errCode=%_", code);
        return calling(&ZarnImAppCallback::OnAvatarUpdate, code, url);
      });
}

std::string ImOwnProfile::GetImProfile() {
  zarnim::UserProfileInfo profile;
  const ImAppInterfaceImpl::StartPass started(core_);
  if (!ImAppInterfaceImpl::Started(started)) return profile.SerializeAsString();
  profile.set_zarnimid(core_.account_->Get(kImKeyZarnImId));
  profile.set_uin(core_.account_->Get<kImIndexZarnImUin>());
  profile.set_smallheadurl(core_.account_->Get(kImKeyZarnImSmallAvatar));
  profile.set_bigheadurl(core_.account_->Get(kImKeyZarnImBigAvatar));
  profile.set_nickname(core_.account_->Get(kImKeyZarnImNickname));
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
      [this, params] { return ZarnImOplogsAsync(core_.network_, core_.account_, params); },
      ImAppInterfaceImpl::kNoLog,
      [nickname](int code) {
        VEXO_LOG_AS(1, "UpdateImNickname", "UpdateImNickname errCode=%_", code);
        return calling(&ZarnImAppCallback::OnNicknameUpdate, code, nickname);
      });
}

void ImOwnProfile::onAvatarUpdate(int error, const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  if (error == 0) {
    RefreshImAvatar(url);
    return;
  }
  const ImAppInterfaceImpl::StartPass started(core_);
  if (!started) return;
  core_.callbacks_.ReportToAll(*started.gate(),
                               calling(&ZarnImAppCallback::OnAvatarUpdate, error, url));
}

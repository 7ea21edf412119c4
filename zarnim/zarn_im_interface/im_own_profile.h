#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_OWN_PROFILE_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_OWN_PROFILE_H_

#include <memory>
#include <string>

#include "common/zarn_work_gate.h"
#include "zarnim/zarn_im_interface/im_core_context.h"

class ImUploadAvatarManager;

// The user's own profile of one core object: reading it from the account, uploading and
// refreshing the avatar, changing the nickname. Thread rule: any thread; the requests go out on
// the dispatch looper and report under a pass of the start's gate. It keeps no state of its own:
// the uploads run in the core's avatar manager.
class ImOwnProfile {
 public:
  // A piece of `core`, whose avatar uploads run in `uploads`.
  ImOwnProfile(ImCoreContext& core, ImUploadAvatarManager& uploads)
      : core_(core), uploads_(uploads) {}
  ImOwnProfile(const ImOwnProfile&) = delete;
  ImOwnProfile& operator=(const ImOwnProfile&) = delete;

  std::string GetImProfile();
  void UploadImAvatarFile(const std::string& path);
  void RefreshImAvatar(const std::string& url);
  void UpdateImNickname(const std::string& nickname);
  // The end of an upload: a new avatar is refreshed on the server, a failure reported.
  void onAvatarUpdate(int error, const std::string& url);

 private:
  void __DoUploadAvatar(const std::shared_ptr<ZarnWorkGate>& gate, const std::string& path);
  // Posts the refresh of `url`: false, with nothing posted or reported, when the object is not
  // initialised.
  bool Refresh(const std::string& url);

  ImCoreContext& core_;
  ImUploadAvatarManager& uploads_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_OWN_PROFILE_H_

#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/zarn_result_codes.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/cancel_exception.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// The kind of picture of an avatar upload.
constexpr std::uint8_t kAvatarImageType = 1;

qorv::promise Finished(int code, const std::string& url) {
  return qorv::make_promise(nullptr, [&](qorv::deferred d) { d.resolve(code, url); });
}

qorv::promise Stopped() {
  return qorv::make_promise(nullptr, [](qorv::deferred d) { d.reject(qorv::cancel_exception()); });
}

// The chunk requests an upload of `size` bytes may send: one per smallest step (one for an empty
// file), and the resends.
std::uint32_t MostChunks(std::int32_t size) {
  constexpr std::uint32_t kStep = ImUploadAvatarManager::kSmallestStep;
  const std::uint32_t steps = (static_cast<std::uint32_t>(size) + kStep - 1) / kStep;
  return std::max<std::uint32_t>(steps, 1) + ImUploadAvatarManager::kMaxResends;
}

}  // namespace

bool ImUploadAvatarManager::Upload::Keep(const qorv::promise& sent) {
  ZarnLock lock(mutex);
  if (stopped) return false;
  chunk = sent;
  return true;
}

ImUploadAvatarManager::ImUploadAvatarManager(const std::string& appid) : appid_(appid) {}

ImUploadAvatarManager* ImUploadAvatarManager::getImUploadAvatarManager(const std::string& appid) {
  VEXO_SCOPED_LOG(0, "");
  return new ImUploadAvatarManager(appid);
}

qorv::promise ImUploadAvatarManager::startUpload(const std::string& path, ImNetwork* network,
                                                 ImAccount* account,
                                                 std::shared_ptr<ZarnWorkGate> gate) {
  VEXO_SCOPED_LOG(0, "appid = %_", appid_);
  IMFileInfo_t file;
  const int code = setUploadFileParams(path, kAvatarImageType, &file);
  if (code != 0) return Finished(code, "");
  auto upload = std::make_shared<Upload>();
  // No other thread knows the new upload yet: this call is its first step.
  upload->step.Take();
  upload->file = std::move(file);
  upload->network = network;
  upload->account = account;
  upload->gate = std::move(gate);
  upload->chunks_left = MostChunks(upload->file.totalLen);
  {
    ZarnLock lock(mutex_);
    uploads_.erase(std::remove_if(uploads_.begin(), uploads_.end(),
                                  [](const std::weak_ptr<Upload>& u) { return u.expired(); }),
                   uploads_.end());
    // An earlier upload may still wait for its chunk: its chunk and step hold each other until
    // it is stopped, so it stays known beside this one.
    uploads_.push_back(upload);
  }
  return doStartUpload(upload);
}

bool ImUploadAvatarManager::stopUpload() noexcept {
  std::vector<std::weak_ptr<Upload>> uploads;
  {
    ZarnLock lock(mutex_);
    uploads.swap(uploads_);
  }
  // Every upload is marked before any chunk is cancelled: a cancel that throws (the network
  // library's, short of memory) leaves no upload sending on.
  for (const std::weak_ptr<Upload>& known : uploads) {
    const std::shared_ptr<Upload> upload = known.lock();
    if (upload == nullptr) continue;
    ZarnLock lock(upload->mutex);
    upload->stopped = true;
  }
  bool ended = true;
  for (const std::weak_ptr<Upload>& known : uploads) {
    const std::shared_ptr<Upload> upload = known.lock();
    if (upload == nullptr) continue;
    qorv::promise chunk;
    {
      ZarnLock lock(upload->mutex);
      chunk = std::move(upload->chunk);
    }
    try {
      if (chunk.state() != nullptr) chunk.cancel();
    } catch (...) {
      ended = false;
    }
  }
  return ended;
}

qorv::promise ImUploadAvatarManager::doStartUpload(const std::shared_ptr<Upload>& upload) {
  VEXO_SCOPED_LOG(0, "");
  ZarnWorkGate::Pass pass(*upload->gate);
  bool stopped = !pass;
  if (pass) {
    ZarnLock lock(upload->mutex);
    stopped = upload->stopped;
  }
  if (stopped) {
    upload->step.HandOver();
    return Stopped();
  }
  // The upload's mutex is not held here: the chunk's steps take it under the promise's own.
  --upload->chunks_left;
  qorv::promise chunk = ZarnImUploadFileAsync(upload->network, upload->account, upload->file);
  const bool kept = upload->Keep(chunk);
  // The reply may run on the request looper as soon as it is installed below.
  upload->step.HandOver();
  qorv::promise rest = chunk.then([upload](int code, const ImUploadFileResponseData& data) {
    // The step that sent the chunk handed the upload on to this reply.
    upload->step.Take();
    return onChunk(upload, code, data);
  });
  if (!kept) chunk.cancel();
  return rest;
}

qorv::promise ImUploadAvatarManager::onChunk(const std::shared_ptr<Upload>& upload, int code,
                                             const ImUploadFileResponseData& data) {
  // The settled chunk holds this step, which holds the upload: let go of it.
  qorv::promise settled;
  {
    ZarnLock lock(upload->mutex);
    settled = std::move(upload->chunk);
  }
  if (code != 0) return EndUpload(upload, code, "");
  const std::uint32_t position = data.startpos();
  if (position >= static_cast<std::uint32_t>(upload->file.totalLen)) {
    // Without a URL there is no picture to make the avatar: the upload has not reached its end.
    if (data.picurl().empty()) {
      VEXO_LOG(4, "upload of %_ bytes ended without a picture URL", upload->file.totalLen);
      return EndUpload(upload, kZarnImErrUploadStalled, "");
    }
    VEXO_LOG(1, "avatarUrl = %_", data.picurl());
    return EndUpload(upload, 0, data.picurl());
  }
  if (position > upload->furthest) {
    upload->furthest = position;
    upload->resends = 0;
  } else if (++upload->resends > kMaxResends) {
    VEXO_LOG(4, "upload stalled at %_ of %_", position, upload->file.totalLen);
    return EndUpload(upload, kZarnImErrUploadStalled, "");
  }
  // However far each answer goes, the server does not decide how many requests go out.
  if (upload->chunks_left == 0) {
    VEXO_LOG(4, "upload given up at %_ of %_: too many chunks", position, upload->file.totalLen);
    return EndUpload(upload, kZarnImErrUploadStalled, "");
  }
  upload->file.startPos = position;
  return doStartUpload(upload);
}

qorv::promise ImUploadAvatarManager::EndUpload(const std::shared_ptr<Upload>& upload, int code,
                                               const std::string& url) {
  upload->step.HandOver();
  return Finished(code, url);
}

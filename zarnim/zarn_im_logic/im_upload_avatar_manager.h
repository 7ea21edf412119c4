#ifndef ZARNIM_ZARN_IM_LOGIC_IM_UPLOAD_AVATAR_MANAGER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_UPLOAD_AVATAR_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_work_gate.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_role.h"
#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Uploads the avatar image of one application id chunk by chunk, going where the server's
// answers send it, until the server has the whole file. Each upload keeps its own file
// description, so uploads never mix. An upload that the server keeps sending back to a position
// it has already passed is given up after a few resends, and so is one that the server takes
// forward so little that it would need more chunks than its size allows.
// Thread rule: `startUpload` runs on the dispatch looper, the chunk steps on the request looper;
// `stopUpload` may come from any thread. An upload's own state belongs to its step, which hands
// it on to the reply of the chunk it sends: clang's analysis holds a step to that hand-over.
class ImUploadAvatarManager {
 public:
  // How often one position may be asked for again before the upload is given up.
  static constexpr int kMaxResends = 3;
  // The least a server's answers take an upload forward by on average: an upload sends at most
  // the chunks its size needs at this step, and the resends, before it is given up.
  static constexpr std::uint32_t kSmallestStep = 1024;

  explicit ImUploadAvatarManager(const std::string& appid);
  // A new manager for `appid`; the caller owns it.
  static ImUploadAvatarManager* getImUploadAvatarManager(const std::string& appid);
  ImUploadAvatarManager(const ImUploadAvatarManager&) = delete;
  ImUploadAvatarManager& operator=(const ImUploadAvatarManager&) = delete;

  // Uploads the file at `path` through `network` and `account`, which must stay alive until the
  // returned promise settles or `stopUpload` has returned. Each chunk is sent under a pass of
  // `gate`: once it is closed, no further chunk goes out. The promise resolves once with
  // std::tuple<int, std::string>: 0 and the stored picture's URL; kZarnImErrReadFile when the
  // file or a chunk cannot be read; kZarnImErrFileTooLarge for 2 GiB or more;
  // kZarnImErrUploadStalled when the server does not take the upload further, would need too
  // many chunks, or has the whole file but names no picture; or the failed chunk's code; each
  // failure with an empty URL. A stopped upload is rejected.
  qorv::promise startUpload(const std::string& path, ImNetwork* network, ImAccount* account,
                            std::shared_ptr<ZarnWorkGate> gate);
  // Stops every upload started so far, not only the latest: cancels each one's chunk in flight
  // and returns once their reply handlers are done. A stop's step: it throws nothing, and says
  // false when a chunk's cancel threw.
  bool stopUpload() noexcept;

 private:
  // One upload. `step` is the role of the step that sends a chunk, until it hands the upload on
  // to that chunk's reply, which may run at once on the request looper, and then of that reply.
  struct Upload {
    // Keeps `sent`, the chunk in flight, for a stop; false, keeping nothing, when the upload was
    // stopped. Before the hand-over: the reply lets go of what is kept, and a chunk kept after
    // its reply ran would hold the reply's step, and the upload with it, until the stop.
    bool Keep(const qorv::promise& sent) ZARN_REQUIRES(step) ZARN_EXCLUDES(mutex);

    ZarnRole step;
    IMFileInfo_t file ZARN_GUARDED_BY(step);
    ImNetwork* network ZARN_GUARDED_BY(step) = nullptr;
    ImAccount* account ZARN_GUARDED_BY(step) = nullptr;
    std::shared_ptr<ZarnWorkGate> gate ZARN_GUARDED_BY(step);
    // The furthest position the server has asked for, and how often since then it asked for
    // one that is not further.
    std::uint32_t furthest ZARN_GUARDED_BY(step) = 0;
    int resends ZARN_GUARDED_BY(step) = 0;
    // The chunk requests it may still send.
    std::uint32_t chunks_left ZARN_GUARDED_BY(step) = 0;
    ZarnMutex mutex;
    qorv::promise chunk ZARN_GUARDED_BY(mutex);
    bool stopped ZARN_GUARDED_BY(mutex) = false;
  };
  // Sends the chunk at `upload->file.startPos` and returns the rest of the upload's chain; the
  // upload is the chunk's reply's from then on.
  static qorv::promise doStartUpload(const std::shared_ptr<Upload>& upload)
      ZARN_RELEASE(upload->step);
  static qorv::promise onChunk(const std::shared_ptr<Upload>& upload, int code,
                               const ImUploadFileResponseData& data) ZARN_RELEASE(upload->step);
  // Ends the upload with `code` and `url`: no step follows.
  static qorv::promise EndUpload(const std::shared_ptr<Upload>& upload, int code,
                                 const std::string& url) ZARN_RELEASE(upload->step);

  const std::string appid_;
  ZarnMutex mutex_;
  // Each upload is held by its chunk's step; an ended one has let go of its state.
  std::vector<std::weak_ptr<Upload>> uploads_ ZARN_GUARDED_BY(mutex_);
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_UPLOAD_AVATAR_MANAGER_H_

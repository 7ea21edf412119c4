#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_init_sync_manager.h"

#include <optional>
#include <utility>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_init.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"

namespace {

// Pages in a row that ask for more but bring nothing or leave the key where it was before a run
// gives up: a server that keeps answering so would otherwise hold the run, and every later one
// of the id, forever.
constexpr int kMaxStalledPages = 3;
// Values of a page's continue flag: the run is complete, or more pages follow.
constexpr unsigned int kContinueFlagComplete = 0;
constexpr unsigned int kContinueFlagMore = 1;

}  // namespace

std::shared_ptr<ImInitSyncManager> ImInitSyncManager::getImInitSyncManager(ImRunContext context,
                                                                           ImNetwork* network) {
  VEXO_SCOPED_LOG(1, "getImInitSyncManager");
  return std::make_shared<ImInitSyncManager>(std::move(context), network);
}

ImInitSyncManager::ImInitSyncManager(ImRunContext context, ImNetwork* network)
    : context_(std::move(context)),
      network_(network),
      init_handler_(context_),
      sync_handler_(context_) {}

qorv::promise ImInitSyncManager::startInit() {
  std::optional<qorv::deferred> waiter;
  qorv::promise result = qorv::make_promise(nullptr, [&](qorv::deferred d) { waiter.emplace(d); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return result;
    init_waiters_.push_back(*waiter);
    if (running_ == Run::kInit || init_waiting_) {
      VEXO_LOG(1, "init joins the download in progress");
      return result;
    }
    if (running_ == Run::kSync) {
      init_waiting_ = true;
      return result;
    }
    running_ = Run::kInit;
  }
  BeginInit();
  return result;
}

void ImInitSyncManager::startSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "scene = %_, selector = %_", scene, selector);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (running_ != Run::kNone) {
      // One run after the current one fetches whatever all the waiting notices announced.
      sync_waiting_ = true;
      waiting_scene_ = scene;
      return;
    }
    running_ = Run::kSync;
  }
  BeginSync(scene);
}

void ImInitSyncManager::Stop() {
  qorv::promise page;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    page = std::move(page_);
    init_waiters_.clear();
    init_waiting_ = false;
    sync_waiting_ = false;
  }
  if (page.state() != nullptr) page.cancel();
}

void ImInitSyncManager::BeginInit() {
  // A new run never continues from the keys of an earlier or foreign one.
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return;
  init_params_.Clear();
  stalled_pages_ = 0;
  repeating_ = false;
  init_handler_.setAppid(context_.appid);
  doStartInit();
}

void ImInitSyncManager::doStartInit() {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return;
  Await<ImApiInitResponse>(ZarnImInitAsync(network_, context_.account, init_params_),
                           &ImInitSyncManager::OnInitPage);
}

void ImInitSyncManager::OnInitPage(int err, const ImApiInitResponse& page) {
  VEXO_LOG(1, "ZarnImInitAsync errCode=%_", err);
  if (err != 0) return EndRun(err);
  VEXO_LOG(0, "IMInit::onCmdEnd(), curSynckey = %0 maxSynckey = %1 ratio=%2",
           qorv::base64_encode(page.currentsynckey()), qorv::base64_encode(page.maxsynckey()),
           page.ratio());
  const bool moved = page.currentsynckey() != init_params_.synckey() ||
                     page.maxsynckey() != init_params_.maxsynckey();
  if (!ApplyPage(moved, [&] { return init_handler_.handleContactCmdList(page.cmdlist()); })) {
    return;
  }
  if (page.continueflag() == kContinueFlagComplete) {
    if (!StoreImSyncKey(context_.account, page.maxsynckey())) {
      VEXO_LOG(4, "sync key of the download not saved");
    }
    VEXO_LOG(1, "doStartInit: complete");
    return EndRun(0);
  }
  if (page.continueflag() != kContinueFlagMore || !CountProgress(moved, page.cmdlist().empty())) {
    VEXO_LOG(4, "init ends on continue flag %_ after %_ pages without progress",
             page.continueflag(), stalled_pages_);
    return EndRun(kZarnImErrNoProgress);
  }
  init_params_.set_synckey(page.currentsynckey());
  init_params_.set_maxsynckey(page.maxsynckey());
  doStartInit();
}

void ImInitSyncManager::BeginSync(unsigned int scene) {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return;
  stalled_pages_ = 0;
  repeating_ = false;
  sync_handler_.setAppid(context_.appid);
  sync_params_.Clear();
  sync_params_.set_syncselector(kImSyncSelector);
  sync_params_.set_scene(scene);
  sync_params_.set_cursynckey(qorv::base64_decode(context_.account->Get(kImKeyImSyncKey)));
  doStartSync();
}

void ImInitSyncManager::doStartSync() {
  VEXO_SCOPED_LOG(0, "doStartSync");
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return;
  Await<ImApiSyncResponse>(ZarnImSyncAsync(network_, context_.account, sync_params_),
                           &ImInitSyncManager::OnSyncPage);
}

void ImInitSyncManager::OnSyncPage(int err, const ImApiSyncResponse& page) {
  VEXO_LOG(1, "ZarnImSyncAsync errCode=%_", err);
  if (err != 0) return EndRun(err);
  VEXO_LOG(0, "curSynckey = %0", qorv::base64_encode(page.keybuf()));
  const bool moved = page.keybuf() != sync_params_.cursynckey();
  if (!ApplyPage(moved, [&] { return sync_handler_.handleCmdList(page.cmdlist()); })) return;
  if (page.continueflag() == kContinueFlagComplete) {
    if (!StoreImSyncKey(context_.account, page.keybuf())) VEXO_LOG(4, "sync key not saved");
    VEXO_LOG(1, "doStartSync: complete");
    return EndRun(0);
  }
  if (page.continueflag() != kContinueFlagMore || !CountProgress(moved, page.cmdlist().empty())) {
    VEXO_LOG(4, "sync ends on continue flag %_ after %_ pages without progress",
             page.continueflag(), stalled_pages_);
    return EndRun(kZarnImErrNoProgress);
  }
  sync_params_.set_cursynckey(page.keybuf());
  doStartSync();
}

template <typename Page, typename Step>
void ImInitSyncManager::Await(qorv::promise page, Step step) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopped_;
    if (!stopped) page_ = page;
  }
  if (stopped) {
    page.cancel();
    return;
  }
  page.then([self = shared_from_this(), gate = context_.gate, step](int err, const Page& result) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    ((*self).*step)(err, result);
  });
}

template <typename Apply>
bool ImInitSyncManager::ApplyPage(bool moved, Apply apply) {
  if (repeating_ && !moved) {
    VEXO_LOG(1, "the page repeats the one before: its commands are not applied again");
    return true;
  }
  unsigned long before = 0;
  unsigned long after = 0;
  if (!StoreFailures(&before) || !apply() || !StoreFailures(&after)) return false;
  if (after == before) return true;
  VEXO_LOG(4, "%_ contact store operations failed on the page, the run ends", after - before);
  EndRun(kZarnImErrNotStored);
  return false;
}

bool ImInitSyncManager::StoreFailures(unsigned long* failures) {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return false;
  *failures = context_.contact->storeFailures();
  return true;
}

bool ImInitSyncManager::CountProgress(bool moved, bool empty) {
  stalled_pages_ = moved && !empty ? 0 : stalled_pages_ + 1;
  repeating_ = !moved;
  return stalled_pages_ <= kMaxStalledPages;
}

void ImInitSyncManager::EndRun(int code) {
  std::vector<qorv::deferred> waiters;
  bool was_init = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_init = running_ == Run::kInit;
    if (was_init) waiters.swap(init_waiters_);
    running_ = Run::kNone;
    page_ = qorv::promise();
  }
  if (!was_init && code != 0) VEXO_LOG(4, "sync ended with %_", code);
  for (qorv::deferred& waiter : waiters) waiter.resolve(code);
  StartWaitingRun();
}

void ImInitSyncManager::StartWaitingRun() {
  bool init = false;
  unsigned int scene = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || running_ != Run::kNone) return;
    if (init_waiting_) {
      init_waiting_ = false;
      init = true;
      running_ = Run::kInit;
    } else if (sync_waiting_) {
      sync_waiting_ = false;
      scene = waiting_scene_;
      running_ = Run::kSync;
    } else {
      return;
    }
  }
  if (init) {
    BeginInit();
  } else {
    BeginSync(scene);
  }
}

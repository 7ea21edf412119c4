#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_init_sync_manager.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/request_unit.h"
#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "qorv/md5.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_init.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"

namespace {

// Pages in a row that ask for more but bring nothing, leave the key where it was or take it back
// to one the run has sent before a run gives up: a server that keeps answering so would
// otherwise hold the run, and every later one of the id, forever.
constexpr int kMaxStalledPages = 3;
// Pages a run takes at most, also when each moves the key on: a server that hands out a new key
// on every page would otherwise never let the run end. At one contact or message a page, still
// far more than any contact list holds.
constexpr int kMaxRunPages = 50000;
// Values of a page's continue flag: the run is complete, or more pages follow.
constexpr unsigned int kContinueFlagComplete = 0;
constexpr unsigned int kContinueFlagMore = 1;

// The digest of a run's keys, a page's or a request's. A run keeps one per page it fetched, not
// the keys, whose length the server decides.
std::array<unsigned char, 16> KeysDigest(const std::string& current, const std::string& max) {
  // The length first, so that no two pairs of keys make the same text.
  const std::string keys = std::to_string(current.size()) + ":" + current + max;
  std::array<unsigned char, 16> digest{};
  MD5_buffer(keys.data(), static_cast<unsigned int>(keys.size()), digest.data());
  return digest;
}

}  // namespace

template <>
struct ImInitSyncManager::PageKind<ImApiInitResponse> {
  static constexpr char kRun[] = "init";
  static constexpr bool kFromNothing = true;
  static void LogAnswer(int err, const ImApiInitResponse& page) {
    VEXO_LOG(1, "ZarnImInitAsync errCode=%_", err);
    if (err != 0) return;
    VEXO_LOG(0, "IMInit::onCmdEnd(), curSynckey = %0 maxSynckey = %1 ratio=%2",
             qorv::base64_encode(page.currentsynckey()), qorv::base64_encode(page.maxsynckey()),
             page.ratio());
  }
  static KeyDigest Keys(const ImApiInitResponse& page) {
    return KeysDigest(page.currentsynckey(), page.maxsynckey());
  }
  static bool Apply(ImInitSyncManager& manager, const ImApiInitResponse& page)
      ZARN_REQUIRES(manager.run_) {
    return manager.init_handler_.handleContactCmdList(page.cmdlist());
  }
  // The sync after a download starts from its maximum key.
  static const std::string& StoredKey(const ImApiInitResponse& page) { return page.maxsynckey(); }
  static void LogComplete() { VEXO_LOG(1, "doStartInit: complete"); }
  static void FetchAfter(ImInitSyncManager& manager, const ImApiInitResponse& page)
      ZARN_RELEASE(manager.run_) {
    manager.init_params_.set_synckey(page.currentsynckey());
    manager.init_params_.set_maxsynckey(page.maxsynckey());
    manager.doStartInit();
  }
};

template <>
struct ImInitSyncManager::PageKind<ImApiSyncResponse> {
  static constexpr char kRun[] = "sync";
  static constexpr bool kFromNothing = false;
  static void LogAnswer(int err, const ImApiSyncResponse& page) {
    VEXO_LOG(1, "ZarnImSyncAsync errCode=%_", err);
    if (err == 0) VEXO_LOG(0, "curSynckey = %0", qorv::base64_encode(page.keybuf()));
  }
  static KeyDigest Keys(const ImApiSyncResponse& page) {
    return KeysDigest(page.keybuf(), std::string());
  }
  static bool Apply(ImInitSyncManager& manager, const ImApiSyncResponse& page)
      ZARN_REQUIRES(manager.run_) {
    return manager.sync_handler_.handleCmdList(page.cmdlist());
  }
  static const std::string& StoredKey(const ImApiSyncResponse& page) { return page.keybuf(); }
  static void LogComplete() { VEXO_LOG(1, "doStartSync: complete"); }
  static void FetchAfter(ImInitSyncManager& manager, const ImApiSyncResponse& page)
      ZARN_RELEASE(manager.run_) {
    manager.sync_params_.set_cursynckey(page.keybuf());
    manager.doStartSync();
  }
};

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
  // On the request looper, where the pages report their contacts: the end of the download is
  // reported after them and before anything of the sync that its completion starts.
  qorv::promise result =
      qorv::make_promise(get_im_executor(), [&](qorv::deferred d) { waiter.emplace(d); });
  {
    ZarnLock lock(mutex_);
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
  run_.Take();
  BeginInit();
  return result;
}

void ImInitSyncManager::startSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "scene = %_, selector = %_", scene, selector);
  {
    ZarnLock lock(mutex_);
    if (stopped_) return;
    if (running_ != Run::kNone) {
      // One run after the current one fetches whatever all the waiting notices announced.
      sync_waiting_ = true;
      waiting_scene_ = scene;
      return;
    }
    running_ = Run::kSync;
  }
  run_.Take();
  BeginSync(scene);
}

bool ImInitSyncManager::Stop() noexcept {
  qorv::promise page;
  {
    ZarnLock lock(mutex_);
    stopped_ = true;
    page = std::move(page_);
    init_waiters_.clear();
    init_waiting_ = false;
    sync_waiting_ = false;
  }
  if (page.state() == nullptr) return true;
  return qorv::contain("the page in flight could not be cancelled", [&page] { page.cancel(); });
}

void ImInitSyncManager::BeginInit() {
  // A new run never continues from the keys of an earlier or foreign one.
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return run_.HandOver();
  BeginOrEnd([this]() ZARN_RELEASE(run_) {
    // Fresh rather than cleared: a key whose copy ran out of memory leaves its field marked set
    // over protobuf's shared empty string, which `Clear` would then write, racing every thread
    // that reads an unset text field anywhere in the process.
    init_params_ = ImInitParams();
    BeginKeys(KeysDigest(init_params_.synckey(), init_params_.maxsynckey()));
    init_handler_.setAppid(context_.appid);
    doStartInit();
  });
}

template <typename Begin>
void ImInitSyncManager::BeginOrEnd(Begin begin) {
  // A run that cannot send its first page for lack of memory ends at once: its waiters hear
  // it, and the next run can begin.
  try {
    begin();
  } catch (const std::bad_alloc&) {
    VEXO_LOG(4, "no memory to begin the run, it ends with %_", kZarnImErrNoMemory);
    EndRun(kZarnImErrNoMemory);
  }
}

void ImInitSyncManager::doStartInit() {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return run_.HandOver();
  Await<ImApiInitResponse>(ZarnImInitAsync(network_, context_.account, init_params_));
}

void ImInitSyncManager::BeginSync(unsigned int scene) {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return run_.HandOver();
  BeginOrEnd([this, scene]() ZARN_RELEASE(run_) {
    sync_handler_.setAppid(context_.appid);
    // Fresh rather than cleared, as the download's.
    sync_params_ = ImApiSyncParams();
    sync_params_.set_syncselector(kImSyncSelector);
    sync_params_.set_scene(scene);
    // Before the key: a store started afresh after it was read is seen by the run.
    generation_ = context_.account->StoreGeneration();
    sync_params_.set_cursynckey(qorv::base64_decode(context_.account->Get(kImKeyImSyncKey)));
    BeginKeys(KeysDigest(sync_params_.cursynckey(), std::string()));
    doStartSync();
  });
}

void ImInitSyncManager::doStartSync() {
  VEXO_SCOPED_LOG(0, "doStartSync");
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return run_.HandOver();
  Await<ImApiSyncResponse>(ZarnImSyncAsync(network_, context_.account, sync_params_));
}

void ImInitSyncManager::BeginKeys(const KeyDigest& first) {
  request_keys_ = first;
  earlier_keys_.clear();
  pages_ = 0;
  stalled_pages_ = 0;
}

template <typename Page>
void ImInitSyncManager::Await(qorv::promise page) {
  bool stopped = false;
  {
    ZarnLock lock(mutex_);
    stopped = stopped_;
    if (!stopped) page_ = page;
  }
  // From here the page's answer continues the run, on the request looper, maybe before `then`
  // returns.
  run_.HandOver();
  if (stopped) {
    page.cancel();
    return;
  }
  try {
    page.then([self = shared_from_this(), gate = context_.gate](int err, const Page& result) {
      ZarnWorkGate::Pass pass(*gate);
      if (!pass) return;
      self->run_.Take();
      // A page that cannot be handled for lack of memory (its changes rolled back) ends the run
      // as one that cannot be read: the run must end for its waiters to hear it.
      try {
        self->OnPage(err, result);
      } catch (const std::bad_alloc&) {
        VEXO_LOG(4, "no memory to handle a page of the %_, the run ends", PageKind<Page>::kRun);
        self->EndRun(zarn_common::kUnreadableResponse);
      }
    });
  } catch (...) {
    // No continuation was installed (`then` installs all or nothing), so no answer takes the
    // run on: it is this step's again, to end in the catch that ends a run short of memory. The
    // page, which the run's end forgets, is cancelled, so that no reply of it writes on.
    run_.Take();
    qorv::contain("the page of a run that could not wait for it was not cancelled",
                  [&page] { page.cancel(); });
    throw;
  }
}

template <typename Page>
void ImInitSyncManager::OnPage(int err, const Page& page) {
  using Kind = PageKind<Page>;
  Kind::LogAnswer(err, page);
  if (err != 0) return EndRun(err);
  const KeyDigest keys = Kind::Keys(page);
  // Keys that an earlier request of the run carried take it back where it has been: the page
  // brings again what the application has heard. A page that leaves the keys where its own
  // request had them answers a request not sent before, so it is applied once.
  const bool came_round = earlier_keys_.count(keys) != 0;
  if (came_round) {
    VEXO_LOG(1, "the page takes the %_ back to keys it has sent: its commands are not applied",
             Kind::kRun);
  } else {
    switch (ApplyPage([&]() ZARN_REQUIRES(run_) { return Kind::Apply(*this, page); })) {
      case Applied::kStored:
        break;
      case Applied::kNotStored:
        return EndRun(kZarnImErrNotStored);
      case Applied::kStopped:
        // Nothing continues the run once the object stopped.
        return run_.HandOver();
    }
  }
  if (Kind::kFromNothing && pages_ == 0) {
    // A download begins from nothing: a store that started afresh as its first page opened it
    // takes the download whole.
    generation_ = context_.account->StoreGeneration();
  } else if (StartedAfresh()) {
    // The key the run continues from and what it stored belong to a store that is gone: the next
    // download starts from the beginning instead.
    return EndRun(kZarnImErrNotStored);
  }
  if (page.continueflag() == kContinueFlagComplete) {
    if (!StoreImSyncKey(context_.account, generation_, Kind::StoredKey(page))) {
      if (StartedAfresh()) return EndRun(kZarnImErrNotStored);
      VEXO_LOG(4, "sync key of the %_ not saved", Kind::kRun);
    }
    Kind::LogComplete();
    return EndRun(0);
  }
  const bool progress = !came_round && keys != request_keys_ && !page.cmdlist().empty();
  stalled_pages_ = progress ? 0 : stalled_pages_ + 1;
  if (page.continueflag() != kContinueFlagMore || stalled_pages_ > kMaxStalledPages) {
    VEXO_LOG(4, "%_ ends on continue flag %_ after %_ pages without progress", Kind::kRun,
             page.continueflag(), stalled_pages_);
    return EndRun(kZarnImErrNoProgress);
  }
  if (++pages_ >= kMaxRunPages) {
    VEXO_LOG(4, "%_ ends after %_ pages, the most a run takes", Kind::kRun, pages_);
    return EndRun(kZarnImErrNoProgress);
  }
  earlier_keys_.insert(request_keys_);
  request_keys_ = keys;
  Kind::FetchAfter(*this, page);
}

template <typename Apply>
ImInitSyncManager::Applied ImInitSyncManager::ApplyPage(Apply apply) {
  unsigned long before = 0;
  unsigned long after = 0;
  if (!StoreFailures(&before) || !apply() || !StoreFailures(&after)) return Applied::kStopped;
  if (after == before) return Applied::kStored;
  VEXO_LOG(4, "%_ contact store operations failed on the page, the run ends", after - before);
  return Applied::kNotStored;
}

bool ImInitSyncManager::StartedAfresh() {
  if (context_.account->StoreGeneration() == generation_) return false;
  VEXO_LOG(4, "the contact store started afresh during the run, which ends with %_",
           kZarnImErrNotStored);
  return true;
}

bool ImInitSyncManager::StoreFailures(unsigned long* failures) {
  ZarnWorkGate::Pass pass(*context_.gate);
  if (!pass) return false;
  *failures = context_.contact->storeFailures();
  return true;
}

void ImInitSyncManager::EndRun(int code) {
  // Taken, and the keys freed, before the run is marked ended: from then on another thread may
  // begin the next run, which writes them.
  const unsigned long generation = generation_;
  earlier_keys_.clear();
  std::vector<qorv::deferred> waiters;
  bool was_init = false;
  {
    ZarnLock lock(mutex_);
    was_init = running_ == Run::kInit;
    if (was_init) waiters.swap(init_waiters_);
    running_ = Run::kNone;
    run_.HandOver();
    page_ = qorv::promise();
  }
  if (!was_init && code != 0) VEXO_LOG(4, "sync ended with %_", code);
  for (qorv::deferred& waiter : waiters) waiter.resolve(code, generation);
  StartWaitingRun();
}

void ImInitSyncManager::StartWaitingRun() {
  bool init = false;
  unsigned int scene = 0;
  {
    ZarnLock lock(mutex_);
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
  run_.Take();
  if (init) {
    BeginInit();
  } else {
    BeginSync(scene);
  }
}

#ifndef ZARNIM_ZARN_IM_LOGIC_IM_INIT_SYNC_MANAGER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_INIT_SYNC_MANAGER_H_

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_role.h"
#include "zarnim/zarn_im_logic/im_init_handler.h"
#include "zarnim/zarn_im_logic/im_network.h"
#include "zarnim/zarn_im_logic/im_run_context.h"
#include "zarnim/zarn_im_logic/im_sync_handler.h"

// Drives the contact download ("init") and the incremental syncs of one application id, page
// after page, and hands each page's commands to the handlers. Runs of the id are serialised:
// an init asked for while one runs joins it, a sync asked for while a run is going folds with
// any other waiting sync into one run after it. Each run starts from its own keys, and ends
// with kZarnImErrNoProgress when its pages stop taking it to keys it has not been at, or when
// it reaches its ceiling of pages.
// Thread rule: `startInit`, `startSync` and `Stop` may come from any thread; pages run on the
// IM request looper. Steps hold the manager through a shared owner and a pass of the context's
// gate, so after the gate closed and `Stop` returned no step touches the account or network.
// The running run's own state belongs to the role `run_`: the thread that marks a run running
// takes it, and each step hands it on, to the page in flight or, at the run's end, to whoever
// begins the next run, which may do so on another thread at once.
class ImInitSyncManager : public std::enable_shared_from_this<ImInitSyncManager> {
 public:
  // The network must outlive the manager's steps under a pass of the context's gate.
  static std::shared_ptr<ImInitSyncManager> getImInitSyncManager(ImRunContext context,
                                                                 ImNetwork* network);
  ImInitSyncManager(ImRunContext context, ImNetwork* network);
  ImInitSyncManager(const ImInitSyncManager&) = delete;
  ImInitSyncManager& operator=(const ImInitSyncManager&) = delete;

  // Resolves with an int, 0 when the download finished, otherwise the first error code, and the
  // store generation (`ImAccount::StoreGeneration`) the download was stored at. Its continuation
  // runs on the IM request looper (the default executor only when that looper cannot be had).
  qorv::promise startInit() ZARN_EXCLUDES(mutex_);
  // Starts or queues a sync run with `scene`; `selector` is carried along only, the request's
  // is always 7. Its outcome is logged only.
  void startSync(unsigned int scene, unsigned int selector) ZARN_EXCLUDES(mutex_);
  // Cancels the page in flight and ends every run and waiting run. A stop's step: it needs no
  // memory and throws nothing; false when the page's cancel threw.
  bool Stop() noexcept ZARN_EXCLUDES(mutex_);

 private:
  enum class Run { kNone, kInit, kSync };
  using KeyDigest = std::array<unsigned char, 16>;

  // What applying a page's commands came to.
  enum class Applied { kStored, kNotStored, kStopped };

  void BeginInit() ZARN_RELEASE(run_);
  void doStartInit() ZARN_RELEASE(run_);
  void BeginSync(unsigned int scene) ZARN_RELEASE(run_);
  void doStartSync() ZARN_RELEASE(run_);
  // Starts the run's key bookkeeping at the keys of its first request.
  void BeginKeys(const KeyDigest& first) ZARN_REQUIRES(run_);
  // Registers the page in flight and continues with `OnPage` once it answers.
  template <typename Page>
  void Await(qorv::promise page) ZARN_EXCLUDES(mutex_) ZARN_RELEASE(run_);
  // What an init and a sync run differ in: their texts, a page's keys, the handler of its
  // commands and the next request. Defined for both page types.
  template <typename Page>
  struct PageKind;
  // One page of an init or a sync run: applies it unless it brings the run back to keys it has
  // sent before, counts pages without progress, and ends the run or fetches the next page.
  template <typename Page>
  void OnPage(int err, const Page& page) ZARN_RELEASE(run_);
  // Applies a page's commands through `apply` (false once the object stopped). kNotStored when
  // an operation on the contact database failed meanwhile, which must end the run with
  // kZarnImErrNotStored before its key is stored, so that the page comes again instead of its
  // changes being lost.
  template <typename Apply>
  Applied ApplyPage(Apply apply) ZARN_REQUIRES(run_);
  // The contact store's failure count, read under a pass of the gate; false once the object
  // stopped.
  bool StoreFailures(unsigned long* failures);
  // True, logged, when the contact store started afresh since the run began.
  bool StartedAfresh() ZARN_REQUIRES(run_);
  void EndRun(int code) ZARN_EXCLUDES(mutex_) ZARN_RELEASE(run_);
  // Runs `begin`, the first steps of a run; one that runs out of memory ends the run.
  template <typename Begin>
  void BeginOrEnd(Begin begin) ZARN_RELEASE(run_);
  void StartWaitingRun() ZARN_EXCLUDES(mutex_);

  const ImRunContext context_;
  ImNetwork* const network_;
  // The step of the running run; see the class comment.
  ZarnRole run_;
  IMInitHandler init_handler_ ZARN_GUARDED_BY(run_);
  IMSyncHandler sync_handler_ ZARN_GUARDED_BY(run_);

  ImInitParams init_params_ ZARN_GUARDED_BY(run_);
  ImApiSyncParams sync_params_ ZARN_GUARDED_BY(run_);
  // Digests of the keys of the request in flight and of every earlier request of the run: one
  // per page at most, so the run's ceiling of pages bounds them.
  KeyDigest request_keys_ ZARN_GUARDED_BY(run_){};
  std::set<KeyDigest> earlier_keys_ ZARN_GUARDED_BY(run_);
  int pages_ ZARN_GUARDED_BY(run_) = 0;
  int stalled_pages_ ZARN_GUARDED_BY(run_) = 0;
  // The store generation the run's key and writes belong to (`ImAccount::StoreGeneration`): a
  // sync's from its start, a download's from its first page.
  unsigned long generation_ ZARN_GUARDED_BY(run_) = 0;

  ZarnMutex mutex_;
  bool stopped_ ZARN_GUARDED_BY(mutex_) = false;
  Run running_ ZARN_GUARDED_BY(mutex_) = Run::kNone;
  qorv::promise page_ ZARN_GUARDED_BY(mutex_);
  std::vector<qorv::deferred> init_waiters_ ZARN_GUARDED_BY(mutex_);
  bool init_waiting_ ZARN_GUARDED_BY(mutex_) = false;
  bool sync_waiting_ ZARN_GUARDED_BY(mutex_) = false;
  unsigned int waiting_scene_ ZARN_GUARDED_BY(mutex_) = 0;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_INIT_SYNC_MANAGER_H_

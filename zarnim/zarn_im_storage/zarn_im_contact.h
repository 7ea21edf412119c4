#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_CONTACT_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_CONTACT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_work_gate.h"
#include "zarn_im_entity.pb.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_retry_queue.h"

// The contact manager of one IM core object: its contacts and the friend requests others sent
// it, in the contact database, and the three contact changes that need the server (delete,
// alias, accepting a friend request), each run as a queue with one request in flight and
// retries on the request looper.
// Thread rule: the application operations run on the caller's thread, the queues' work items,
// request continuations and completions on the request looper; neither `mutex_` nor a queue's
// own is held while the database, the server or a report is called. The owner keeps the network
// adapter, the account and the open database alive until the manager is deleted; deleting it drops
// its queued and delayed work, cancels its requests and waits for its runs on other threads, so
// nothing of it runs or reports afterwards. A report is the last thing a run does, so a callback
// may delete it.
class ZarnImContact {
 public:
  // A contact added (1), changed (2) or deleted (3) as the application hears of it: its IM id
  // and the contact serialised (empty for a deleted one the store no longer had).
  struct ContactReport {
    int type = 0;
    std::string zarnimid;
    std::string contact;
  };

  // How the manager reaches the application: its core object's reporting operations.
  struct Reports {
    // `count` contact reports in order: one, or the held ones of a batch in one step.
    std::function<void(const ContactReport* reports, std::size_t count)> contact_update;
    std::function<void(int error, const std::string& zarnimid, const std::string& alias)>
        update_contact_alias;
    std::function<void(const std::string& zarnimid, const std::string& request)>
        contact_verify_request_update;
    std::function<void(const std::string& zarnimid, int error)>
        handle_contact_verify_request_complete;
  };

  // Writes the contact changes this thread makes through the manager while it is open in one
  // transaction, and holds their reports, and the notices told meanwhile (`tellNotice`), until
  // the writes are in the file: the application never hears of a change that was rolled back,
  // and no report runs while the database is held. Open on one thread at a time; a scope opened
  // inside another adds to the outer one. A scope that ends without `commit` or `rollback` (left
  // early or by an exception) keeps and reports none of its changes and makes none of its
  // notices; a nested one drops only its own.
  class Batch {
   public:
    explicit Batch(ZarnImContact* contact);
    // Rolls back unless `commit` was called.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Commits, then runs `stored` (when given; it must not throw) and makes the held reports
    // and notices in the order they were told; false when the writes were rolled back, which
    // reports none of the changes and makes the notices alone. A nested scope's `stored` runs
    // when the outermost commits. A report may delete the manager: nothing of it is used after
    // the commit.
    bool commit(std::function<void()> stored = nullptr);
    // Takes back the scope's writes and makes its notices alone.
    void rollback();

   private:
    friend class ZarnImContact;

    // Commits or rolls back; the outermost scope then makes the held reports, or the notices
    // alone (none with `notices` false), or drops them.
    bool End(bool commit, bool notices, std::function<void()> stored)
        ZARN_EXCLUDES(contact_->mutex_);

    // A held report other than a contact's, made through the manager's reporting functions,
    // and how many held contact reports come before it. `stored`: it tells of a stored change,
    // not a notice.
    struct HeldReport {
      std::size_t contacts_before;
      bool stored;
      std::function<void(const Reports&)> report;
    };

    ZarnImContact* const contact_;
    ZarnImdbManager::Batch db_batch_;
    bool outermost_ = false;
    // Of a nested scope: how many reports of each kind the outermost held when it opened.
    std::size_t contacts_before_ = 0;
    std::size_t held_before_ = 0;
    bool ended_ = false;
    // The held reports in order: the contacts' made as the application gets them, so that a page
    // of them goes out in one step, and the others.
    std::vector<ContactReport> contacts_;
    std::vector<HeldReport> held_;
    // What runs once the outermost scope's writes are in the file, nested scopes' included.
    std::vector<std::function<void()>> on_stored_;
  };

  // `db_path` names the open contact database of the application id.
  ZarnImContact(ImNetwork* network, ImAccount* account, std::string db_path, Reports reports);
  // Closes the manager first.
  ~ZarnImContact();
  // Ends the manager's work: what runs on other threads ends, what comes later finds it closed,
  // its requests are cancelled and its posted work dropped. A stop's step: it needs no memory and
  // throws nothing; false when a request's cancel threw, so that what that request uses (the
  // account, the network object) may still be in use.
  bool Close() noexcept;
  ZarnImContact(const ZarnImContact&) = delete;
  ZarnImContact& operator=(const ZarnImContact&) = delete;

  // The contact database the manager works on, for a caller that makes several of its calls one
  // operation on it (`ZarnImdbManager::Operation`).
  const std::string& dbPath() const { return db_path_; }

  // A count of the failed operations on the contact database, those that found it not open
  // included (`ZarnImdbManager::failures`): a run compares it before and after a page to know
  // whether the page is stored.
  unsigned long storeFailures();
  // True when the store is open, opened now when it could not be opened before (which, if it
  // starts afresh, resets the account's download records).
  bool storeOpen();

  bool getAllContacts(std::vector<zarnim::Contact>& out);
  bool getAllUnVerifyContacts(std::vector<std::string>& out);
  bool getContact(const std::string& zarnimid, zarnim::Contact& out);
  bool isContactExsit(const std::string& zarnimid);
  // Overwrites a stored contact and reports it changed; false when it is not stored. The
  // contact is taken, so that the report can keep of it what it needs without a copy; it may be
  // on an arena.
  bool updateContact(std::string zarnimid, zarnim::Contact&& contact, zarnim::Contact* old);
  // Stores the contact, or overwrites it when stored; reports only what was written. With
  // `known_new`, `isContactExsit` has just found it not stored on this thread and it is not
  // looked up again (inside a batch nothing else writes meanwhile; a contact stored after all
  // fails the insert, and the failure is counted).
  // The contact is taken as by `updateContact`.
  bool addContact(zarnim::Contact&& contact, bool known_new = false);
  bool deleteContactLocally(const std::string& zarnimid);
  bool deleteAllContacts();
  // Queues the deletion on the server, then locally.
  bool deleteContactByZarnimId(std::string zarnimid);
  bool deleteAllSvrContact();
  bool updateContactAlias(std::string zarnimid, std::string alias);
  // Accepting queues the acceptance on the server; refusing only forgets the request.
  void startVerifyContact(const std::string& zarnimid, bool accept);
  // Makes `notice`, the report of something a page brought that is not a stored change (a
  // received message), or holds it in the batch this thread has open, in order with the changes
  // held there. A held notice is made also when the batch's writes are rolled back or fail to
  // commit: what it tells has happened whether or not the page is stored.
  void tellNotice(std::function<void()> notice) ZARN_EXCLUDES(mutex_);
  // Stores a friend request, replacing the one of that user, and reports it.
  bool addContactVerify(unsigned int opcode, unsigned int scene, const std::string& zarnimid,
                        const std::string& nickname, const std::string& smallheadimgurl,
                        const std::string& bigheadimgurl, const std::string& ticket,
                        const std::string& content);

 private:
  struct AliasData {
    std::string zarnimid;
    std::string alias;
  };

  // Work items and completions, on the request looper. Each runs inside the pass of `gate_`
  // that its posted item or its request's completion holds, and takes none of its own: a pass
  // beyond the few a gate keeps in place needs memory, and an end that could not have one would
  // leave its queue busy for good. An end reaches its queue's `complete` whatever fails before.
  bool __doDeleteContact(const std::string& zarnimid, const zarnim::Contact& contact);
  // The two halves of it: the deletion from the store (false, logged, when it failed), and
  // the report.
  bool DeleteStored(const std::string& zarnimid);
  void ReportDeleted(const std::string& zarnimid, const zarnim::Contact& contact);
  bool __deleteContactByName(std::string zarnimid);
  // `sent`: the deletion went to the server and `contact` is the stored one it removes.
  // `stored`: a deletion of `contact` that the server confirmed and the store reported failed
  // was found done, and is reported now.
  bool __onDelContactComplete(int err, bool sent, const zarnim::Contact& contact, bool stored);
  // The contact of a deletion of `zarnimid` that the server confirmed and the store reported
  // failed, no longer kept; nothing when there is none.
  std::optional<zarnim::Contact> TakeUnsureDeletion(const std::string& zarnimid)
      ZARN_EXCLUDES(mutex_);
  // The work items get their queue's head.
  bool __doUpdateContactAlias(AliasData head);
  // Writes an alias the server took onto the stored contact; false when the store failed.
  bool StoreAlias(const AliasData& alias);
  bool __onUpdateContactAliasEnd(int err);
  bool __doAddContactVerify(zarnim::VerifyUserRequestData head);
  bool __onAddContactVerifyEnd(int err, std::string zarnimid);

  // Makes the report `report` with `args`, or holds it with them in the batch this thread has
  // open.
  template <typename Report, typename... Args>
  void Tell(Report Reports::*report, const Args&... args) ZARN_EXCLUDES(mutex_);
  // Calls `hold` with the batch this thread has open, to hold a report in it; false, calling
  // nothing, when there is none.
  template <typename HoldIn>
  bool Hold(HoldIn hold) ZARN_EXCLUDES(mutex_);
  // Makes the contact report, or holds it in the batch this thread has open.
  void TellContact(ContactReport report) ZARN_EXCLUDES(mutex_);
  // Posts `member` with `args` to the request looper, after `delay_ms` when not 0.
  template <typename Member, typename... Args>
  void Post(std::uint32_t delay_ms, Member member, Args&&... args);
  // Starts the head of a queue: `start` sends its request (nothing: the request's completion
  // ends it) or gives the code it ends with at once, which `end` takes. A start that runs out of
  // memory ends with kZarnImErrNoMemory, so that its queue tries it again and at last reports it.
  template <typename Start, typename End>
  bool StartOrEnd(Start start, End end);
  // Registers the request in flight of a queue and installs `completion` on it, which posts the
  // queue's end. `end` is that end, made with the request and run in place (on the request
  // looper, where the end would run) when the completion cannot be made for lack of memory:
  // the queue's step ends either way.
  void Send(qorv::promise* slot, qorv::promise request, std::function<void(int)> completion,
            std::function<void(int)> end) ZARN_EXCLUDES(mutex_);

  ImNetwork* const network_;
  ImAccount* const account_;
  const std::string db_path_;
  // Shared with each report as it runs, since a callback may delete the manager: taking a share
  // needs no memory, where a copy of the functions would, and a report tells what has happened.
  const std::shared_ptr<const Reports> reports_;
  // Shared with the continuations, which may run after the manager is gone.
  const std::shared_ptr<ZarnWorkGate> gate_ = std::make_shared<ZarnWorkGate>();

  // Each counts the failures of its own head: one queue's success never resets another's count.
  ZarnImRetryQueue<std::string> to_be_deleted_;
  ZarnImRetryQueue<AliasData> to_be_updated_;
  ZarnImRetryQueue<zarnim::VerifyUserRequestData> to_be_verified_;

  ZarnMutex mutex_;
  // The outermost batch scope open and its thread; what it holds is touched on that thread only.
  Batch* batch_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::thread::id batch_thread_ ZARN_GUARDED_BY(mutex_);
  qorv::promise del_request_ ZARN_GUARDED_BY(mutex_);
  qorv::promise alias_request_ ZARN_GUARDED_BY(mutex_);
  qorv::promise verify_request_ ZARN_GUARDED_BY(mutex_);
  // Deletions the server confirmed whose store reported a failure (the change may be in the
  // file all the same, as after a failed folder sync), by IM id, until their queue ends them.
  std::map<std::string, zarnim::Contact> unsure_deletions_ ZARN_GUARDED_BY(mutex_);
  // Friend requests the server accepted that could not be forgotten yet: their retry only
  // forgets them.
  std::set<std::string> accepted_unforgotten_ ZARN_GUARDED_BY(mutex_);
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_CONTACT_H_

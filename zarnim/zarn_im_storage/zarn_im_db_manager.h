#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_MANAGER_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_MANAGER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qorv/base64.h"
#include "zarn_im_entity.pb.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarnim/zarn_im_storage/user_name_head.h"
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

class ZarnImDb;

// The contact database: the contacts and pending friend-verification requests of each
// application id in "main.sqlite" of its cache directory. The process-wide instance
// (`qorv::singleton<ZarnImdbManager>`) keeps one open database, with one connection, per file:
// `initDb(path)` opens it for one more user, `unInitDb(path)` closes it when its last user
// leaves, and every other operation names the database by a path that `initDb` was given for it
// and fails with a level 4 line while it is not open (also while another thread is opening it).
// A file is known by its canonical path: its folder's path with the links followed and "." and
// ".." taken out, then its name, so that every spelling of one folder ("/d", "/d/", "/d/.", a
// link to it) that `initDb` was given reaches the one connection and never meets another in
// SQLite's file locks. A file that could not be opened for
// its users (a lock held elsewhere, no descriptor left) is opened again by the next operation that
// needs it, once per operation (see `Operation`). Thread rule: any operation may be called from any
// thread (the application's, the IM loopers, others). `dbs_mutex_` guards the table of open
// databases and is never held while a file opens or a database is used, so one file that is slow to
// open (a lock held elsewhere) holds up no other; each database serialises the use of its one
// connection, so operations on one file run one at a time and never fail with SQLITE_BUSY among
// themselves, while different files proceed in parallel.
class ZarnImdbManager {
 public:
  // Makes the calls this thread makes on one database inside the scope one operation: a file
  // that could not be opened for its users is tried again at most once in it, by the first call
  // that finds it not open, so that an operation of many statements waits out a lock held
  // elsewhere once, not at each. Without a scope each call is an operation of its own. Scopes
  // nested on one file join the outermost; a batch is one.
  class Operation {
   public:
    Operation(ZarnImdbManager* manager, std::string db_path);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    friend class ZarnImdbManager;

    ZarnImdbManager* const manager_;
    // The key of the database.
    const std::string db_path_;
    // The scope this thread had open before.
    Operation* const outer_;
    bool tried_ = false;
  };

  // Makes the writes that this thread runs on one database inside the scope one transaction, so
  // that a page of contacts costs one commit. Other threads' operations on that database wait
  // until the scope ends: keep it short. Nested scopes join the outermost. A scope that ends
  // without `commit` (left early or by an exception) writes nothing; a nested one takes back
  // only its own writes. What a scope took back counts as a failure of the database.
  class Batch {
   public:
    Batch(ZarnImdbManager* manager, const std::string& db_path);
    // Rolls back unless `commit` or `rollback` was called.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // True when the scope's writes are in the file (for a nested scope: will be, when the
    // outermost commits). False when the database is not open or the transaction could not
    // begin or commit; the writes of a failed commit are rolled back, and a scope whose
    // transaction did not begin wrote nothing: each of its writes failed. Ends the scope's hold.
    bool commit();
    // Takes back the scope's writes and ends its hold.
    void rollback();

   private:
    friend class ZarnImdbManager;

    bool End(bool commit);

    ZarnImdbManager* const manager_;
    // The key of the database.
    const std::string db_path_;
    // Made before the look-up below, which may be the operation's one attempt to open the file.
    Operation operation_;
    // The operations of this thread on the file inside the scope use it without a look-up.
    std::shared_ptr<ZarnImDb> db_;
    // The scope this thread had open before, which it nests in or which is on another file.
    Batch* const outer_;
    // Held from the constructor to `End`, across functions, which the analysis does not follow:
    // hence a lock of the native mutex. Nothing of the database is touched under it directly:
    // its calls take the mutex again.
    std::unique_lock<std::recursive_mutex> lock_;
    bool began_ = false;
    bool ended_ = false;
  };

  ZarnImdbManager();
  ~ZarnImdbManager();
  ZarnImdbManager(const ZarnImdbManager&) = delete;
  ZarnImdbManager& operator=(const ZarnImdbManager&) = delete;

  // What a user keeps outside the file about the store's content (a "finished" mark,
  // continuation keys), reset: called on the thread of whatever opens the file, just before a
  // table is created, which is how every start of the store afresh ends (a missing file, one
  // kept aside, a table dropped). True once the reset is saved; false keeps the tables from being
  // made, and the open fails as one that cannot be made now. Never throws.
  using FreshStart = ZarnImDbSchema::BeforeCreate;

  // Counts one more user of the database of the file at `path`, found by its canonical path, and
  // opens the file (creating it owner-only) and synchronises its schema unless it is open under
  // any spelling (an open in progress is waited for); the operations may name it by `path` until
  // the users that gave that spelling have left. A file that
  // cannot serve as the database is kept aside as "<path>.unreadable-<UTC time>[-<n>]" and a fresh
  // one made. False, logged at level 4 with SQLite's code and the errno, when the file cannot be
  // opened now or a schema statement fails: the file stays as it is, the user stays counted, and
  // the next operation on the path tries again. `fresh_start` (may be null) is kept, not owned,
  // with the database for every later open of it, until its owner lets it go (before its user's
  // `unInitDb`).
  bool initDb(const std::string& path, const std::shared_ptr<const FreshStart>& fresh_start = {});
  // One user less, given by the spelling it came with; the last user closes the database. False
  // when `path` names no open database.
  bool unInitDb(const std::string& path);
  // True when the database is open, opened now (an operation's attempt) when it could not be
  // opened before: one that starts afresh then has reset its users' records.
  bool ensureOpen(const std::string& db_path);

  // The row id is SQLite's; false when the insert fails (a stored IM id among the causes).
  bool addContactToDB(const std::string& db_path, const zarnim::Contact& contact);
  // Rewrites every column but the row id of the row with the contact's IM id; true also when
  // no row has it.
  bool updateContactToDB(const std::string& db_path, const zarnim::Contact& contact);
  bool deleteAllContacts(const std::string& db_path);
  bool isContactExsit(const std::string& db_path, const std::string& zarnimId);
  // `out` is untouched unless a row was found.
  bool getContactByZarnimId(const std::string& db_path, const std::string& zarnimId,
                            zarnim::Contact& out);
  // The same lookup telling a contact that is not stored (true, `found` false) from a lookup
  // that failed (false).
  bool lookupContactByZarnimId(const std::string& db_path, const std::string& zarnimId,
                               zarnim::Contact& out, bool* found);
  // True also when nothing matched.
  bool deleteContactByZarnimId(const std::string& db_path, const std::string& zarnimId);
  // Appends at most `limit` contacts to `out`.
  bool getAllContacts(const std::string& db_path, std::vector<zarnim::Contact>& out, int limit);
  // Replaces `out` with at most `limit` IM ids.
  bool getAllContactUsernames(const std::string& db_path, std::vector<std::string>& out, int limit);
  // Appends at most `limit` entries to `out`.
  bool getAllContactNameHeadPath(const std::string& db_path, std::vector<UserNameHead>& out,
                                 int limit);

  // `content` is the serialised request; it carries a ticket, so only its length is logged.
  bool addVerifyContactItemToDB(const std::string& db_path, const std::string& zarnimId,
                                const std::string& content);
  // The same, replacing the stored requests of that IM id in one step, so that a failure leaves
  // the old one. Needs no unique index on "zarnimid", which files of earlier releases may lack.
  bool putVerifyContactItemToDB(const std::string& db_path, const std::string& zarnimId,
                                const std::string& content);
  // `out` is untouched unless a row was found.
  bool getVerifyContactItemByZarnimId(const std::string& db_path, const std::string& zarnimId,
                                      zarnim::VerifyUserRequestData& out);
  bool deleteVerifyContactItemByZarnimId(const std::string& db_path, const std::string& zarnimId);
  bool deleteAllVerifyContacts(const std::string& db_path);
  // Appends at most `limit` serialised requests to `out`.
  bool getAllVerifyContacts(const std::string& db_path, std::vector<std::string>& out, int limit);
  // The number of stored verification requests.
  bool getVerifyContactCount(const std::string& db_path, unsigned long& count);

  // The canonical path of the file at `path`, as above: the key of its database. Reads the file
  // system, changes nothing.
  static std::string CanonicalPath(const std::string& path);

  // A count of the failed operations on `db_path`, those that found it not open (or still
  // opening) included: a caller that must know whether everything it wrote is stored compares
  // it before and after, and one that wrote nowhere sees failures too. It never goes down. Only
  // an open path has a count of its own: every path that no user has open shares one, which
  // also grows by the failures of the paths that close, so that nothing is kept for a path once
  // its last user has closed it.
  unsigned long failures(const std::string& db_path);

 private:
  struct OpenDb {
    std::shared_ptr<ZarnImDb> db;  // null while the file is not open
    int users = 0;
    // A thread opens the file outside dbs_mutex_; nobody else erases the entry meanwhile.
    bool opening = false;
    // The path's count when the entry was made (`closed_failures_`), which its own failures
    // carry on from: operations that found no database, then those of `db`.
    unsigned long failures_before = 0;
    unsigned long failures_unopened = 0;
    // Of the users that gave one; those let go are skipped.
    std::vector<std::weak_ptr<const FreshStart>> fresh_starts;
  };

  // A spelling of a file that `initDb` was given, and how many of its users gave it.
  struct Alias {
    std::string key;
    int users = 0;
  };

  // The key of the database that `path` names: the key of a spelling that `initDb` was given,
  // else `path` itself. Operations look up no other spelling: the file system is read only when
  // a file is opened.
  std::string Key(const std::string& path) ZARN_EXCLUDES(dbs_mutex_);
  // Counts a failure of an operation on the database `key` that never reached its connection
  // (`db`, null when it is not open).
  void CountFailure(const std::string& key, ZarnImDb* db) ZARN_EXCLUDES(dbs_mutex_);
  // The open database that `path` (a key, or a spelling `initDb` was given) names, opened now
  // when it could not be opened before and the thread's operation has not tried yet; null,
  // counted as a failure of the path, when there is none. Below, `path` is a key.
  std::shared_ptr<ZarnImDb> Find(const std::string& path) ZARN_EXCLUDES(dbs_mutex_);
  // True, once per operation of this thread on `path`, when it may try to open the file.
  bool ClaimAttempt(const std::string& path);
  // Opens the file of the entry `path`, which has no database and is not being opened, outside
  // dbs_mutex_, which the caller holds on entry and gets back on return. The database when it
  // is open and still has users; `again` tells an operation's attempt from initDb's in the log.
  std::shared_ptr<ZarnImDb> OpenEntry(const std::string& path, bool again)
      ZARN_REQUIRES(dbs_mutex_);
  // The selection of a contact by IM id, its failure logged under the name `function`.
  bool LookupContact(const char* function, const std::string& db_path, const std::string& zarnimId,
                     zarnim::Contact& out, bool* found);
  // Writes one verification request row (?1..?4 of an insert), first removing the stored ones
  // of that IM id when `replace`; a failure is logged under the name of the operation
  // `function`.
  bool WriteVerify(const char* function, bool replace, const std::string& db_path,
                   const std::string& zarnimId, const std::string& content);
  // The entry of `path`, made with its count carried on when there is none.
  OpenDb& Entry(const std::string& path) ZARN_REQUIRES(dbs_mutex_);
  // Erases the entry `it`, whose count the count of the paths without an entry takes over; the
  // part of it that its database had counted so far is returned, so that a close can add what
  // comes later.
  unsigned long Erase(std::map<std::string, OpenDb>::iterator it) ZARN_REQUIRES(dbs_mutex_);
  // Runs `work` on the open database `path`; false with `error` set when it is not open or a
  // statement fails.
  bool Use(const std::string& path, const std::function<void(ZarnImDb&)>& work, std::string* error);
  // The same; a failure is logged at level 4 with `error_format` and the error text, under the
  // name of the operation `function`.
  bool Run(const char* function, const std::string& path, const char* error_format,
           const std::function<void(ZarnImDb&)>& work);

  // Never held while a file opens or is used.
  ZarnMutex dbs_mutex_;
  std::condition_variable opened_;  // an entry of dbs_ stopped opening
  // The entry that `path` (a key, or a spelling `initDb` was given) names; end() when none.
  // Allocates nothing.
  std::map<std::string, OpenDb>::iterator EntryOf(const std::string& path)
      ZARN_REQUIRES(dbs_mutex_);

  // By key.
  std::map<std::string, OpenDb> dbs_ ZARN_GUARDED_BY(dbs_mutex_);
  // By spelling, while one of its users has it open.
  std::map<std::string, Alias> aliases_ ZARN_GUARDED_BY(dbs_mutex_);
  // The count of every path without an entry in dbs_: the failures of operations on such paths
  // and those of every entry since erased, its database's included.
  unsigned long closed_failures_ ZARN_GUARDED_BY(dbs_mutex_) = 0;
  const qorv::Base64 base64_codec_{};
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_MANAGER_H_

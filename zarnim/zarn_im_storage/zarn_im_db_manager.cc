#define VEXO_TAG "ZarnImdbManager"

#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_unlock.h"
#include "zarnim/zarn_im_storage/contact_db.h"
#include "zarnim/zarn_im_storage/verify_contact_db.h"
#include "zarnim/zarn_im_storage/zarn_im_db.h"
#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

namespace {

// The row of `contact` as columns "zarnimid" to "ext2", ?1..?15, the order of the insert and the
// update, with `texts` its Base64 columns. The texts are bound where they are, not copied: the
// contact and `texts` outlive the statement's run, after which the database lets go of them.
void BindContact(SQLite::Statement& statement, const zarnim::Contact& contact,
                 const ZarnImDbDataConvertor::EncodedTexts& texts) {
  statement.bindNoCopy(1, contact.zarnimid());
  statement.bindNoCopy(2, texts.nickname);
  statement.bind(3, contact.type());
  statement.bindNoCopy(4, texts.remark);
  statement.bindNoCopy(5, contact.bigheadimg());
  statement.bindNoCopy(6, contact.smallheadimg());
  statement.bind(7, contact.source());
  statement.bindNoCopy(8, texts.nicknamepyinit);
  statement.bindNoCopy(9, texts.nicknamequanpin);
  statement.bindNoCopy(10, texts.remarkpyinit);
  statement.bindNoCopy(11, texts.remarkquanpin);
  statement.bindNoCopy(12, contact.antispamticket());
  statement.bind(13, contact.sex());
  // "ext1" and "ext2", empty: a literal lives on while a looper writes a page during the exit.
  statement.bindNoCopy(14, "");
  statement.bindNoCopy(15, "");
}

// A row of a selection of every "ContactDB" column, in the table's order.
ContactDB ReadContact(const SQLite::Statement& statement) {
  ContactDB row;
  row.contactid = static_cast<uint64_t>(statement.getColumn(0).getInt64());
  row.zarnimid = statement.getColumn(1).getString();
  row.nickname = statement.getColumn(2).getString();
  row.type = static_cast<uint32_t>(statement.getColumn(3).getInt64());
  row.remark = statement.getColumn(4).getString();
  row.bigheadimg = statement.getColumn(5).getString();
  row.smallheadimg = statement.getColumn(6).getString();
  row.source = static_cast<uint32_t>(statement.getColumn(7).getInt64());
  row.nicknamepyinit = statement.getColumn(8).getString();
  row.nicknamequanpin = statement.getColumn(9).getString();
  row.remarkpyinit = statement.getColumn(10).getString();
  row.remarkquanpin = statement.getColumn(11).getString();
  row.antispamticket = statement.getColumn(12).getString();
  row.sex = static_cast<uint32_t>(statement.getColumn(13).getInt64());
  row.ext1 = statement.getColumn(14).getString();
  row.ext2 = statement.getColumn(15).getString();
  return row;
}

VerifyContactDB ReadVerify(const SQLite::Statement& statement) {
  VerifyContactDB row;
  row.verifyid = static_cast<uint64_t>(statement.getColumn(0).getInt64());
  row.zarnimid = statement.getColumn(1).getString();
  row.content = statement.getColumn(2).getString();
  row.ext1 = statement.getColumn(3).getString();
  row.ext2 = statement.getColumn(4).getString();
  return row;
}

// Reads the first row of a selection by IM id (?1); false when there is none.
template <typename Row>
bool SelectFirst(ZarnImDb& db, const char* sql, const std::string& zarnimId,
                 Row (*read)(const SQLite::Statement&), Row* row) {
  SQLite::Statement& select = db.Statement(sql);
  select.bindNoCopy(1, zarnimId);
  if (!select.executeStep()) return false;
  *row = read(select);
  return true;
}

// Runs a statement with the IM id as ?1 and no result rows.
void ExecById(ZarnImDb& db, const char* sql, const std::string& zarnimId) {
  SQLite::Statement& statement = db.Statement(sql);
  statement.bindNoCopy(1, zarnimId);
  statement.exec();
}

// The innermost batch scope the thread has open.
thread_local ZarnImdbManager::Batch* t_open_batch = nullptr;
// The innermost operation scope the thread has open.
thread_local ZarnImdbManager::Operation* t_operation = nullptr;

}  // namespace

ZarnImdbManager::Operation::Operation(ZarnImdbManager* manager, std::string db_path)
    : manager_(manager), db_path_(manager->Key(db_path)), outer_(t_operation) {
  t_operation = this;
}

ZarnImdbManager::Operation::~Operation() { t_operation = outer_; }

ZarnImdbManager::Batch::Batch(ZarnImdbManager* manager, const std::string& db_path)
    : manager_(manager),
      db_path_(manager->Key(db_path)),
      operation_(manager, db_path_),
      db_(manager->Find(db_path_)),
      outer_(t_open_batch) {
  // Registered whether or not its transaction begins: the scope's writes go to it either way,
  // and fail when it did not begin, rather than each commit alone on the connection.
  t_open_batch = this;
  if (db_ == nullptr) {
    VEXO_LOG(4, "batch on %_: database not open", db_path_);
    return;
  }
  // Nested in a scope on the file whose transaction did not begin, a level of its own would
  // store what the outer scope fails.
  for (const Batch* outer = outer_; outer != nullptr; outer = outer->outer_) {
    if (outer->manager_ == manager_ && outer->db_path_ == db_path_ && !outer->ended_) {
      if (outer->began_) break;
      VEXO_LOG(4, "batch on %_ not begun, its writes fail: the outer batch did not begin",
               db_path_);
      return;
    }
  }
  lock_ = std::unique_lock<std::recursive_mutex>(db_->mutex().Native());
  std::string error;
  began_ = db_->BeginBatch(&error);
  if (!began_) {
    VEXO_LOG(4, "batch on %_ not begun, its writes fail: %_", db_path_, error);
    lock_.unlock();
  }
}

ZarnImdbManager::Batch::~Batch() { rollback(); }

bool ZarnImdbManager::Batch::commit() { return End(true); }

void ZarnImdbManager::Batch::rollback() { End(false); }

bool ZarnImdbManager::Batch::End(bool commit) {
  if (ended_) return false;
  ended_ = true;
  bool committed = false;
  if (began_) {
    std::string error;
    committed = db_->EndBatch(commit, &error);
    if (commit && !committed) VEXO_LOG(4, "batch commit on %_ failed: %_", db_path_, error);
    if (!commit) {
      VEXO_LOG(4, "batch on %_ ended without commit, rolled back%_", db_path_,
               error.empty() ? "" : ": " + error);
    }
  }
  // Scopes end innermost first, but one may end (commit) before a scope nested in it: the
  // thread's innermost open scope is then the nearest outer one not ended.
  if (t_open_batch == this) {
    t_open_batch = outer_;
    while (t_open_batch != nullptr && t_open_batch->ended_) t_open_batch = t_open_batch->outer_;
  }
  if (lock_.owns_lock()) lock_.unlock();
  return committed;
}

ZarnImdbManager::ZarnImdbManager() = default;

ZarnImdbManager::~ZarnImdbManager() = default;

std::string ZarnImdbManager::CanonicalPath(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path given(path);
  if (!given.has_parent_path()) return path;
  std::error_code error;
  const fs::path absolute = fs::absolute(given.parent_path(), error);
  if (error) return path;
  fs::path folder = fs::weakly_canonical(absolute, error);
  // A folder that cannot be looked at now (no search permission) is taken as it is spelt.
  if (error) folder = absolute.lexically_normal();
  // The file's own name is not followed: what stands there is the database's to judge (a link
  // is kept aside, not written through).
  std::string key = folder.native();
  if (key.empty() || key.back() != '/') key += '/';
  return key + given.filename().native();
}

std::string ZarnImdbManager::Key(const std::string& path) {
  ZarnLock lock(dbs_mutex_);
  const auto alias = aliases_.find(path);
  return alias != aliases_.end() ? alias->second.key : path;
}

std::map<std::string, ZarnImdbManager::OpenDb>::iterator ZarnImdbManager::EntryOf(
    const std::string& path) {
  const auto it = dbs_.find(path);
  if (it != dbs_.end()) return it;
  const auto alias = aliases_.find(path);
  return alias != aliases_.end() ? dbs_.find(alias->second.key) : dbs_.end();
}

void ZarnImdbManager::CountFailure(const std::string& key, ZarnImDb* db) {
  if (db != nullptr) {
    db->CountFailure();
    return;
  }
  ZarnLock lock(dbs_mutex_);
  const auto it = dbs_.find(key);
  if (it != dbs_.end()) {
    ++it->second.failures_unopened;
  } else {
    ++closed_failures_;
  }
}

std::shared_ptr<ZarnImDb> ZarnImdbManager::Find(const std::string& path) {
  ZarnLock lock(dbs_mutex_);
  auto it = EntryOf(path);
  if (it != dbs_.end()) {
    if (it->second.db != nullptr) return it->second.db;
    // Users wait for the file that could not be opened for them: what kept it (a lock held
    // elsewhere, the process out of descriptors) may have passed. One that another thread is
    // opening is not waited for.
    if (!it->second.opening && ClaimAttempt(it->first)) {
      // A copy: the open lets the mutex go, and may erase the entry whose key it is.
      const std::string key = it->first;
      if (std::shared_ptr<ZarnImDb> db = OpenEntry(key, /*again=*/true)) return db;
      it = dbs_.find(key);
    }
  }
  // The open above may have found no user left and erased the entry.
  const auto left = it;
  if (left != dbs_.end()) {
    ++left->second.failures_unopened;
  } else {
    ++closed_failures_;
  }
  return nullptr;
}

bool ZarnImdbManager::ClaimAttempt(const std::string& path) {
  Operation* outermost = nullptr;
  for (Operation* operation = t_operation; operation != nullptr; operation = operation->outer_) {
    if (operation->manager_ == this && operation->db_path_ == path) outermost = operation;
  }
  if (outermost == nullptr) return true;
  return !std::exchange(outermost->tried_, true);
}

std::shared_ptr<ZarnImDb> ZarnImdbManager::OpenEntry(const std::string& path, bool again) {
  OpenDb& entry = dbs_[path];
  entry.opening = true;
  // Held for the open: the owners let them go only once their own use of the file has ended.
  std::vector<std::shared_ptr<const FreshStart>> fresh_starts;
  for (const std::weak_ptr<const FreshStart>& weak : entry.fresh_starts) {
    if (std::shared_ptr<const FreshStart> fresh_start = weak.lock()) {
      fresh_starts.push_back(std::move(fresh_start));
    }
  }
  const auto before_create = [&fresh_starts] {
    for (const std::shared_ptr<const FreshStart>& fresh_start : fresh_starts) {
      if (!(*fresh_start)()) return false;
    }
    return true;
  };
  std::shared_ptr<ZarnImDb> db;
  {
    // Outside dbs_mutex_: the integrity check and a lock held elsewhere (waited for up to the
    // busy timeout) may take seconds, and every operation of every id takes the mutex to find
    // its database.
    ZarnUnlock unlock(dbs_mutex_);
    try {
      if (again) {
        VEXO_LOG(1, "opening %_ again, which could not be opened before", path);
      } else {
        VEXO_LOG(1, "ZarnImdbManager::initDb(%_)", path);
      }
      std::string error;
      db = ZarnImDb::Open(path, before_create, &error);
      if (db == nullptr) {
        VEXO_LOG(4,
                 "%_(%_) failed: %_; the file is left as it is, to be opened by a later operation",
                 again ? "reopen" : "initDb", path, error);
      }
    } catch (const std::bad_alloc&) {
      // An open that runs out of memory is one that cannot be made now: the file is as it was,
      // a later operation opens it again, and the users waiting for this open are told below.
      db = nullptr;
    }
  }
  OpenDb& open = dbs_[path];
  open.opening = false;
  std::shared_ptr<ZarnImDb> kept;
  if (open.users == 0) {
    // Its last user left meanwhile.
    Erase(dbs_.find(path));
  } else {
    open.db = db;
    kept = std::move(db);
  }
  {
    ZarnUnlock unlock(dbs_mutex_);
    opened_.notify_all();
    if (db != nullptr) db->Close();
  }
  if (db != nullptr) closed_failures_ += db->failures();
  return kept;
}

ZarnImdbManager::OpenDb& ZarnImdbManager::Entry(const std::string& path) {
  const auto [it, made] = dbs_.try_emplace(path);
  if (made) it->second.failures_before = closed_failures_;
  return it->second;
}

unsigned long ZarnImdbManager::Erase(std::map<std::string, OpenDb>::iterator it) {
  // The shared count has grown at least as much as the path's since the entry was made, so
  // handing the path's own failures over to it keeps the path's count from going down.
  const unsigned long of_db = it->second.db != nullptr ? it->second.db->failures() : 0;
  closed_failures_ += it->second.failures_unopened + of_db;
  dbs_.erase(it);
  return of_db;
}

unsigned long ZarnImdbManager::failures(const std::string& db_path) {
  ZarnLock lock(dbs_mutex_);
  const auto it = EntryOf(db_path);
  if (it == dbs_.end()) return closed_failures_;
  const OpenDb& open = it->second;
  return open.failures_before + open.failures_unopened +
         (open.db != nullptr ? open.db->failures() : 0);
}

bool ZarnImdbManager::Use(const std::string& path, const std::function<void(ZarnImDb&)>& work,
                          std::string* error) {
  const Batch* batch = t_open_batch;
  if (batch != nullptr && (batch->manager_ != this || batch->db_path_ != path)) {
    // Another spelling of the batch's file is found below, without a look-up here.
    batch = nullptr;
  }
  const std::shared_ptr<ZarnImDb> db = batch != nullptr ? batch->db_ : Find(path);
  if (batch == nullptr && db != nullptr) {
    const Batch* open = t_open_batch;
    if (open != nullptr && open->manager_ == this && open->db_ == db) batch = open;
  }
  if (batch != nullptr && !batch->began_) {
    *error = "the batch's transaction did not begin";
    CountFailure(batch->db_path_, db.get());
    return false;
  }
  if (db == nullptr) {
    *error = "database not open: " + path;
    return false;
  }
  return db->Run(work, error);
}

bool ZarnImdbManager::Run(const char* function, const std::string& path, const char* error_format,
                          const std::function<void(ZarnImDb&)>& work) {
  std::string error;
  if (Use(path, work, &error)) return true;
  // Under the operation's own name, as if it had logged the line itself.
  if (vexo::Logger* logger = VEXO_LOG_INSTANCE(4)) {
    vexo::Sentry sentry;
    logger->prepare(4, VEXO_TAG, function, __FILE__, __LINE__, sentry);
    (*logger)(error_format, error);
    logger->commit();
  }
  return false;
}

bool ZarnImdbManager::initDb(const std::string& path,
                             const std::shared_ptr<const FreshStart>& fresh_start) {
  VEXO_SCOPED_LOG(0, "path = %_", path);
  const std::string canonical = CanonicalPath(path);
  ZarnLock lock(dbs_mutex_);
  // A spelling keeps the key it was first given while it is open.
  const auto alias = aliases_.find(path);
  const std::string key = alias != aliases_.end() ? alias->second.key : canonical;
  // Another user of the same file waits for its open instead of making a second connection.
  opened_.wait(lock.Native(), [&] {
    dbs_mutex_.AssertHeld();
    const auto it = dbs_.find(key);
    return it == dbs_.end() || !it->second.opening;
  });
  const auto [spelling, spelling_made] = aliases_.try_emplace(path);
  OpenDb* open = nullptr;
  try {
    if (spelling_made) spelling->second.key = key;
    open = &Entry(key);
    std::vector<std::weak_ptr<const FreshStart>>& fresh_starts = open->fresh_starts;
    fresh_starts.erase(std::remove_if(fresh_starts.begin(), fresh_starts.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       fresh_starts.end());
    if (fresh_start != nullptr) fresh_starts.push_back(fresh_start);
  } catch (const std::bad_alloc&) {
    // Counted nowhere: a spelling made here goes again.
    if (spelling_made) aliases_.erase(spelling);
    throw;
  }
  ++spelling->second.users;
  ++open->users;
  if (open->db != nullptr) return true;
  return OpenEntry(key, /*again=*/false) != nullptr;
}

bool ZarnImdbManager::ensureOpen(const std::string& db_path) { return Find(db_path) != nullptr; }

bool ZarnImdbManager::unInitDb(const std::string& path) {
  VEXO_SCOPED_LOG(0, "path = %_", path);
  std::shared_ptr<ZarnImDb> closing;
  // What the shared count has taken of the closing database's failures.
  unsigned long counted = 0;
  {
    ZarnLock lock(dbs_mutex_);
    // Found before the spelling goes, whose key it may be. Nothing here allocates: a stop cannot
    // fail half way.
    const auto it = EntryOf(path);
    const auto alias = aliases_.find(path);
    if (alias != aliases_.end() && --alias->second.users == 0) aliases_.erase(alias);
    const bool open = it != dbs_.end() && it->second.db != nullptr;
    if (it != dbs_.end() && it->second.users > 0 && --it->second.users == 0 &&
        !it->second.opening) {
      // An entry being opened is erased by its opener, which finds no user left.
      closing = it->second.db;
      counted = Erase(it);
    }
    if (!open) {
      VEXO_LOG(4, "unInitDb(%_): database not open", path);
      return false;
    }
    if (closing == nullptr) return true;
  }
  // Outside dbs_mutex_: waits for an operation or batch still running on this file only.
  closing->Close();
  ZarnLock lock(dbs_mutex_);
  // The operations that were still running on the file when it closed.
  closed_failures_ += closing->failures() - counted;
  return true;
}

bool ZarnImdbManager::addContactToDB(const std::string& db_path, const zarnim::Contact& contact) {
  VEXO_SCOPED_LOG(0, "");
  const ZarnImDbDataConvertor::EncodedTexts texts = ZarnImDbDataConvertor::encodedTexts(contact);
  return Run(__func__, db_path, "Insert contact error: %_", [&](ZarnImDb& db) {
    SQLite::Statement& insert = db.Statement(ZarnImDbSchema::kInsertContact);
    BindContact(insert, contact, texts);
    insert.exec();
  });
}

bool ZarnImdbManager::updateContactToDB(const std::string& db_path,
                                        const zarnim::Contact& contact) {
  VEXO_SCOPED_LOG(0, "");
  const ZarnImDbDataConvertor::EncodedTexts texts = ZarnImDbDataConvertor::encodedTexts(contact);
  VEXO_LOG(1, "head image%_", contact.bigheadimg());
  return Run(__func__, db_path, "Get contact error: %_", [&](ZarnImDb& db) {
    SQLite::Statement& update = db.Statement(ZarnImDbSchema::kUpdateContact);
    BindContact(update, contact, texts);
    update.exec();
  });
}

bool ZarnImdbManager::deleteAllContacts(const std::string& db_path) {
  VEXO_SCOPED_LOG(0, "");
  return Run(__func__, db_path, "delete contact error: %_",
             [](ZarnImDb& db) { db.connection().exec(ZarnImDbSchema::kDeleteAllContacts); });
}

bool ZarnImdbManager::isContactExsit(const std::string& db_path, const std::string& zarnimId) {
  bool found = false;
  return Run(__func__, db_path, "Get contact error: %_",
             [&](ZarnImDb& db) {
               SQLite::Statement& select = db.Statement(ZarnImDbSchema::kSelectContactByZarnimId);
               select.bindNoCopy(1, zarnimId);
               found = select.executeStep();
             }) &&
         found;
}

bool ZarnImdbManager::getContactByZarnimId(const std::string& db_path, const std::string& zarnimId,
                                           zarnim::Contact& out) {
  bool found = false;
  return LookupContact(__func__, db_path, zarnimId, out, &found) && found;
}

bool ZarnImdbManager::lookupContactByZarnimId(const std::string& db_path,
                                              const std::string& zarnimId, zarnim::Contact& out,
                                              bool* found) {
  return LookupContact(__func__, db_path, zarnimId, out, found);
}

bool ZarnImdbManager::LookupContact(const char* function, const std::string& db_path,
                                    const std::string& zarnimId, zarnim::Contact& out,
                                    bool* found) {
  *found = false;
  ContactDB row;
  if (!Run(function, db_path, "Get contact error: %_", [&](ZarnImDb& db) {
        *found =
            SelectFirst(db, ZarnImDbSchema::kSelectContactByZarnimId, zarnimId, &ReadContact, &row);
      })) {
    return false;
  }
  if (*found) out = ZarnImDbDataConvertor::contactConvertor(row);
  return true;
}

bool ZarnImdbManager::deleteContactByZarnimId(const std::string& db_path,
                                              const std::string& zarnimId) {
  VEXO_SCOPED_LOG(0, "");
  return Run(__func__, db_path, "delete contact error: %_", [&](ZarnImDb& db) {
    ExecById(db, ZarnImDbSchema::kDeleteContactByZarnimId, zarnimId);
  });
}

bool ZarnImdbManager::getAllContacts(const std::string& db_path, std::vector<zarnim::Contact>& out,
                                     int limit) {
  VEXO_SCOPED_LOG(0, "");
  std::vector<ContactDB> rows;
  if (!Run(__func__, db_path, "Get All Contacts error: %_", [&](ZarnImDb& db) {
        SQLite::Statement& select = db.Statement(ZarnImDbSchema::kSelectContacts);
        select.bind(1, limit);
        while (select.executeStep()) rows.push_back(ReadContact(select));
      })) {
    return false;
  }
  out.reserve(out.size() + rows.size());
  for (const ContactDB& row : rows) out.push_back(ZarnImDbDataConvertor::contactConvertor(row));
  VEXO_LOG(1, "contacts count=%_", out.size());
  return true;
}

bool ZarnImdbManager::getAllContactUsernames(const std::string& db_path,
                                             std::vector<std::string>& out, int limit) {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> ids;
  if (!Run(__func__, db_path, "Get contact usernames error: %_", [&](ZarnImDb& db) {
        SQLite::Statement& select = db.Statement(ZarnImDbSchema::kSelectContactUsernames);
        select.bind(1, limit);
        while (select.executeStep()) ids.push_back(select.getColumn(0).getString());
      })) {
    return false;
  }
  out = std::move(ids);
  return true;
}

bool ZarnImdbManager::getAllContactNameHeadPath(const std::string& db_path,
                                                std::vector<UserNameHead>& out, int limit) {
  VEXO_SCOPED_LOG(0, "");
  std::vector<UserNameHead> heads;
  if (!Run(__func__, db_path, "Get All Contact NameHeadPath error: %_", [&](ZarnImDb& db) {
        SQLite::Statement& select = db.Statement(ZarnImDbSchema::kSelectContactNameHeads);
        select.bind(1, limit);
        while (select.executeStep()) {
          heads.push_back({select.getColumn(0).getString(), select.getColumn(1).getString(),
                           select.getColumn(2).getString()});
        }
      })) {
    return false;
  }
  for (UserNameHead& head : heads) {
    VEXO_LOG(1, "usernamehead=%_", head.zarnimid);
    out.push_back(std::move(head));
  }
  return true;
}

bool ZarnImdbManager::addVerifyContactItemToDB(const std::string& db_path,
                                               const std::string& zarnimId,
                                               const std::string& content) {
  VEXO_SCOPED_LOG(0, "content length = %_", content.size());
  return WriteVerify(__func__, /*replace=*/false, db_path, zarnimId, content);
}

bool ZarnImdbManager::putVerifyContactItemToDB(const std::string& db_path,
                                               const std::string& zarnimId,
                                               const std::string& content) {
  VEXO_SCOPED_LOG(0, "content length = %_", content.size());
  return WriteVerify(__func__, /*replace=*/true, db_path, zarnimId, content);
}

bool ZarnImdbManager::WriteVerify(const char* function, bool replace, const std::string& db_path,
                                  const std::string& zarnimId, const std::string& content) {
  VerifyContactDB row;
  row.zarnimid = zarnimId;
  row.content = base64_codec_.encode(content);
  // The content carries the verification ticket: its length only.
  const std::string error_format =
      "Insert verify contact error: %_ ---- " + std::to_string(row.content.size());
  return Run(function, db_path, error_format.c_str(), [&](ZarnImDb& db) {
    SQLite::Database& connection = db.connection();
    // A savepoint, since the write may run inside a batch's transaction.
    if (replace) connection.exec("SAVEPOINT put_verify");
    try {
      if (replace) ExecById(db, ZarnImDbSchema::kDeleteVerifyByZarnimId, zarnimId);
      SQLite::Statement& insert = db.Statement(ZarnImDbSchema::kInsertVerify);
      insert.bind(1, row.zarnimid);
      insert.bind(2, row.content);
      insert.bind(3, row.ext1);
      insert.bind(4, row.ext2);
      insert.exec();
      if (replace) connection.exec("RELEASE put_verify");
    } catch (const std::exception&) {
      if (replace) {
        connection.tryExec("ROLLBACK TO put_verify");
        connection.tryExec("RELEASE put_verify");
      }
      throw;
    }
  });
}

bool ZarnImdbManager::getVerifyContactItemByZarnimId(const std::string& db_path,
                                                     const std::string& zarnimId,
                                                     zarnim::VerifyUserRequestData& out) {
  VEXO_SCOPED_LOG(0, "");
  bool found = false;
  VerifyContactDB row;
  if (!Run(__func__, db_path, "get verify contact error: %_", [&](ZarnImDb& db) {
        found =
            SelectFirst(db, ZarnImDbSchema::kSelectVerifyByZarnimId, zarnimId, &ReadVerify, &row);
      })) {
    return false;
  }
  // A request that does not parse is still reported as found, as stored.
  if (found) out.ParseFromString(base64_codec_.decode(row.content));
  return found;
}

bool ZarnImdbManager::deleteVerifyContactItemByZarnimId(const std::string& db_path,
                                                        const std::string& zarnimId) {
  VEXO_SCOPED_LOG(0, "");
  return Run(__func__, db_path, "delete verify error: %_", [&](ZarnImDb& db) {
    ExecById(db, ZarnImDbSchema::kDeleteVerifyByZarnimId, zarnimId);
  });
}

bool ZarnImdbManager::deleteAllVerifyContacts(const std::string& db_path) {
  VEXO_SCOPED_LOG(0, "");
  return Run(__func__, db_path, "delete contact error: %_",
             [](ZarnImDb& db) { db.connection().exec(ZarnImDbSchema::kDeleteAllVerifies); });
}

bool ZarnImdbManager::getAllVerifyContacts(const std::string& db_path,
                                           std::vector<std::string>& out, int limit) {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> contents;
  if (!Run(__func__, db_path, "Get All Contacts error: %_", [&](ZarnImDb& db) {
        SQLite::Statement& select = db.Statement(ZarnImDbSchema::kSelectVerifies);
        select.bind(1, limit);
        while (select.executeStep()) contents.push_back(ReadVerify(select).content);
      })) {
    return false;
  }
  for (const std::string& content : contents) {
    std::string request = base64_codec_.decode(content);
    // The request carries the verification ticket: its length only.
    VEXO_LOG(1, "verify contacts verify.content=%_", request.size());
    out.push_back(std::move(request));
  }
  VEXO_LOG(1, "verify contacts count=%_", out.size());
  return true;
}

bool ZarnImdbManager::getVerifyContactCount(const std::string& db_path, unsigned long& count) {
  unsigned long rows = 0;
  if (!Run(__func__, db_path, "count verify contacts error: %_", [&](ZarnImDb& db) {
        SQLite::Statement& select = db.Statement(ZarnImDbSchema::kCountVerifies);
        if (select.executeStep()) rows = static_cast<unsigned long>(select.getColumn(0).getInt64());
      })) {
    return false;
  }
  count = rows;
  return true;
}

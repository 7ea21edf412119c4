#include "zarnim/zarn_im_storage/zarn_im_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

namespace {

// A writer of another process (or of the same file under another path) is waited for, not
// reported as SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;

// SQLite would create the file (and, after it, its journal) with the process's default mode;
// the contacts are the account's own. An existing file keeps its mode.
bool CreateOwnerOnly(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<ZarnImDb> ZarnImDb::Open(const std::string& path, std::string* error) {
  if (!CreateOwnerOnly(path, error)) return nullptr;
  try {
    auto connection =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
    ZarnImDbSchema::Sync(*connection);
    return std::shared_ptr<ZarnImDb>(new ZarnImDb(std::move(connection)));
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

ZarnImDb::ZarnImDb(std::unique_ptr<SQLite::Database> connection)
    : connection_(std::move(connection)) {}

ZarnImDb::~ZarnImDb() { Close(); }

bool ZarnImDb::Run(const std::function<void(ZarnImDb&)>& work, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connection_ == nullptr) {
    *error = "database closed";
    return false;
  }
  // Operations of a batch run nested in its lock; only the statements of this call are reset.
  const std::size_t first = in_use_.size();
  bool done = false;
  try {
    work(*this);
    done = true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  for (std::size_t i = first; i < in_use_.size(); ++i) in_use_[i]->tryReset();
  in_use_.resize(first);
  return done;
}

SQLite::Statement& ZarnImDb::Statement(const char* sql) {
  std::unique_ptr<SQLite::Statement>& statement = statements_[sql];
  if (statement == nullptr) {
    statement = std::make_unique<SQLite::Statement>(*connection_, sql);
  } else {
    statement->reset();
    statement->clearBindings();
  }
  in_use_.push_back(statement.get());
  return *statement;
}

bool ZarnImDb::BeginBatch(std::string* error) {
  return Run(
      [](ZarnImDb& db) {
        if (db.batch_depth_ == 0) db.connection().exec("BEGIN IMMEDIATE");
        ++db.batch_depth_;
      },
      error);
}

bool ZarnImDb::EndBatch(std::string* error) {
  return Run(
      [](ZarnImDb& db) {
        if (--db.batch_depth_ > 0) return;
        try {
          db.connection().exec("COMMIT");
        } catch (const std::exception&) {
          // A failed COMMIT may leave the transaction open; end it so that later writes are not
          // swallowed by it.
          db.connection().tryExec("ROLLBACK");
          throw;
        }
      },
      error);
}

void ZarnImDb::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  statements_.clear();
  in_use_.clear();
  connection_.reset();
}

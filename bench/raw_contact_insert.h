#ifndef BENCH_RAW_CONTACT_INSERT_H_
#define BENCH_RAW_CONTACT_INSERT_H_

// The contacts of the contact benchmarks, and their floor: the rows of a contact download inserted
// straight into SQLite on a prepared statement, in a database file of its own with the library's
// schema and pragmas, one transaction per page, as the library must commit each page it stores.
// A failed step ends the program. Single-threaded use from the benchmark's main.

#include <linux/magic.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired_ratio.h"
#include "zarn_im_entity.pb.h"
#include "zarnim/zarn_im_storage/contact_db.h"
#include "zarnim/zarn_im_storage/zarn_im_db.h"

namespace zarn_bench {

inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(2);
}

// `count` contacts as a download brings them: every field but the remark's spellings set.
inline std::vector<zarnim::Contact> DownloadContacts(int count) {
  std::vector<zarnim::Contact> all;
  for (int i = 0; i < count; ++i) {
    zarnim::Contact contact;
    const std::string n = std::to_string(i);
    contact.set_zarnimid("zarnim_" + n + "@im.example");
    contact.set_nickname("Contact number " + n);
    contact.set_type(1);
    contact.set_remark("Alias " + n);
    contact.set_bigheadimg("https://head.example/big/" + n);
    contact.set_smallheadimg("https://head.example/small/" + n);
    contact.set_source(3);
    contact.set_nicknamepyinit("cn" + n);
    contact.set_nicknamequanpin("contactnumber" + n);
    contact.set_antispamticket("v2_antispam_" + n);
    contact.set_sex(1);
    all.push_back(contact);
  }
  return all;
}

// Where the contact benchmarks keep their files: "--dir=PATH" in `argv`, by default /dev/shm. On
// a tmpfs a commit's fsync costs nothing, so the CPU time that the paths spend is not hidden
// behind the disk's; a disk shows what a device pays. Says which it is.
inline std::string FilesParent(int argc, char** argv) {
  const std::string parent = Option(argc, argv, "--dir=", "/dev/shm");
  struct statfs fs {};
  if (statfs(parent.c_str(), &fs) != 0) Fail("no such directory for the files (--dir=PATH)");
  std::printf("files under %s (%s)\n", parent.c_str(),
              fs.f_type == TMPFS_MAGIC ? "tmpfs" : "not tmpfs: each commit waits for the disk");
  return parent;
}

// A fresh owner-only directory for the run's files under `parent`, removed at the end.
class BenchDir {
 public:
  explicit BenchDir(const std::string& parent) {
    std::string pattern = parent + "/zarn_bench.XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    if (path_.empty()) Fail("cannot make a directory for the files");
  }
  ~BenchDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A contact row's columns from "zarnimid" to "ext2" as ?1..?15.
constexpr char kInsertContactSql[] =
    "INSERT INTO ContactDB (zarnimid, nickname, type, remark, bigheadimg, smallheadimg, source, "
    "nicknamepyinit, nicknamequanpin, remarkpyinit, remarkquanpin, antispamticket, sex, ext1, "
    "ext2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

inline sqlite3_stmt* PrepareOn(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Fail("prepare failed");
  return statement;
}

// A new database file at `path` with the contact table as the library makes it.
inline sqlite3* OpenContactDb(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("open failed");
  // Commits as durable as the library's, so that the ratio measures the library's own work.
  if (sqlite3_exec(db, ZarnImDb::kSynchronousPragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("pragma failed");
  }
  sqlite3_exec(db,
               "CREATE TABLE 'ContactDB' ( 'contactid' INTEGER PRIMARY KEY NOT NULL , "
               "'zarnimid' TEXT UNIQUE NOT NULL , 'nickname' TEXT NOT NULL , 'type' INTEGER NOT "
               "NULL , 'remark' TEXT NOT NULL , 'bigheadimg' TEXT NOT NULL , 'smallheadimg' "
               "TEXT NOT NULL , 'source' INTEGER NOT NULL , 'nicknamepyinit' TEXT NOT NULL , "
               "'nicknamequanpin' TEXT NOT NULL , 'remarkpyinit' TEXT NOT NULL , "
               "'remarkquanpin' TEXT NOT NULL , 'antispamticket' TEXT NOT NULL , 'sex' INTEGER "
               "NOT NULL , 'ext1' TEXT NOT NULL , 'ext2' TEXT NOT NULL ) ",
               nullptr, nullptr, nullptr);
  return db;
}

class RawContactInsert {
 public:
  // How the texts are bound: copied by SQLite (SQLITE_TRANSIENT), the reference of the figures
  // of every round; or where they are (SQLITE_STATIC), as the library binds them, the least any
  // code needs.
  enum class Binding { kCopied, kWhereTheyAre };

  // `rows` as the contact database stores them, committed `rows_per_commit` at a time, in a
  // directory under `parent`.
  RawContactInsert(std::vector<ContactDB> rows, long rows_per_commit, const std::string& parent,
                   Binding binding = Binding::kCopied)
      : dir_(parent),
        rows_(std::move(rows)),
        rows_per_commit_(rows_per_commit),
        text_destructor_(binding == Binding::kCopied ? SQLITE_TRANSIENT : SQLITE_STATIC) {
    db_ = OpenContactDb(dir_.file("raw.sqlite"));
    insert_ = PrepareOn(db_, kInsertContactSql);
  }
  ~RawContactInsert() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawContactInsert(const RawContactInsert&) = delete;
  RawContactInsert& operator=(const RawContactInsert&) = delete;

  void Prepare() { sqlite3_exec(db_, "DELETE FROM ContactDB", nullptr, nullptr, nullptr); }
  // Inserts the first `ops` rows.
  void Run(long ops) {
    for (long first = 0; first < ops; first += rows_per_commit_) {
      Commit(first, std::min(ops, first + rows_per_commit_));
    }
  }

 private:
  // Inserts rows [first, end) in one transaction.
  void Commit(long first, long end) {
    auto text = [this](int index, const std::string& value) {
      sqlite3_bind_text(insert_, index, value.data(), static_cast<int>(value.size()),
                        text_destructor_);
    };
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail("begin failed");
    }
    for (long i = first; i < end; ++i) {
      const ContactDB& row = rows_[i];
      text(1, row.zarnimid);
      text(2, row.nickname);
      sqlite3_bind_int64(insert_, 3, row.type);
      text(4, row.remark);
      text(5, row.bigheadimg);
      text(6, row.smallheadimg);
      sqlite3_bind_int64(insert_, 7, row.source);
      text(8, row.nicknamepyinit);
      text(9, row.nicknamequanpin);
      text(10, row.remarkpyinit);
      text(11, row.remarkquanpin);
      text(12, row.antispamticket);
      sqlite3_bind_int64(insert_, 13, row.sex);
      text(14, row.ext1);
      text(15, row.ext2);
      if (sqlite3_step(insert_) != SQLITE_DONE) Fail("insert failed");
      sqlite3_reset(insert_);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("commit failed");
  }

  BenchDir dir_;
  std::vector<ContactDB> rows_;
  long rows_per_commit_;
  const sqlite3_destructor_type text_destructor_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace zarn_bench

#endif  // BENCH_RAW_CONTACT_INSERT_H_

// The cost of storing a contact download: 10,000 contacts through `addContactToDB` in batches of
// 100, as the init handler writes its pages, against its floor, a raw SQLite insert of the same
// rows in one transaction on a prepared statement; the two run in interleaved pairs and the
// program fails when the median ratio misses its target.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "qorv/singleton.h"
#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr int kContacts = 10000;
constexpr int kBatch = 100;

const std::vector<zarnim::Contact>& Contacts() {
  static const std::vector<zarnim::Contact> contacts = [] {
    std::vector<zarnim::Contact> all;
    for (int i = 0; i < kContacts; ++i) {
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
  }();
  return contacts;
}

// A fresh directory for the run's files, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarn_im_db_bench.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~BenchDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(2);
}

// The library's way: `addContactToDB` in batches of 100, as the init handler writes its pages.
class Batches {
 public:
  Batches() : path_(dir_.file("main.sqlite")), db_(qorv::singleton<ZarnImdbManager>::instance()) {
    if (!db_->initDb(path_)) Fail("initDb failed");
  }
  ~Batches() { db_->unInitDb(path_); }

  void Prepare() { db_->deleteAllContacts(path_); }
  void Run(long ops) {
    const auto& contacts = Contacts();
    for (long first = 0; first < ops; first += kBatch) {
      ZarnImdbManager::Batch batch(db_, path_);
      for (long i = first; i < first + kBatch && i < ops; ++i) {
        if (!db_->addContactToDB(path_, contacts[i])) Fail("insert failed");
      }
      if (!batch.commit()) Fail("commit failed");
    }
  }

 private:
  BenchDir dir_;
  std::string path_;
  ZarnImdbManager* db_;
};

// The floor: a raw SQLite insert of the same rows in one transaction on a prepared statement.
class RawInsert {
 public:
  RawInsert() {
    for (const auto& contact : Contacts()) {
      rows_.push_back(ZarnImDbDataConvertor::contactConvertor(contact));
    }
    sqlite3_open(dir_.file("raw.sqlite").c_str(), &db_);
    sqlite3_exec(db_,
                 "CREATE TABLE 'ContactDB' ( 'contactid' INTEGER PRIMARY KEY NOT NULL , "
                 "'zarnimid' TEXT UNIQUE NOT NULL , 'nickname' TEXT NOT NULL , 'type' INTEGER NOT "
                 "NULL , 'remark' TEXT NOT NULL , 'bigheadimg' TEXT NOT NULL , 'smallheadimg' "
                 "TEXT NOT NULL , 'source' INTEGER NOT NULL , 'nicknamepyinit' TEXT NOT NULL , "
                 "'nicknamequanpin' TEXT NOT NULL , 'remarkpyinit' TEXT NOT NULL , "
                 "'remarkquanpin' TEXT NOT NULL , 'antispamticket' TEXT NOT NULL , 'sex' INTEGER "
                 "NOT NULL , 'ext1' TEXT NOT NULL , 'ext2' TEXT NOT NULL ) ",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO ContactDB (zarnimid, nickname, type, remark, bigheadimg, "
                       "smallheadimg, source, nicknamepyinit, nicknamequanpin, remarkpyinit, "
                       "remarkquanpin, antispamticket, sex, ext1, ext2) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                       -1, &insert_, nullptr);
  }
  ~RawInsert() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  void Prepare() { sqlite3_exec(db_, "DELETE FROM ContactDB", nullptr, nullptr, nullptr); }
  void Run(long ops) {
    auto text = [this](int index, const std::string& value) {
      sqlite3_bind_text(insert_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT);
    };
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (long i = 0; i < ops; ++i) {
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
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  BenchDir dir_;
  std::vector<ContactDB> rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // One operation is one contact; a run stores the whole download (the ops are fixed).
  zarn_bench::PairedRatio pairs(
      argc, argv, "contacts in batches of 100 / raw insert in one transaction", 5.0, kContacts);
  Batches batches;
  RawInsert raw;
  return pairs.Run(
      {"batches of 100", [&](long) { batches.Run(kContacts); }, [&] { batches.Prepare(); }},
      {"raw insert", [&](long) { raw.Run(kContacts); }, [&] { raw.Prepare(); }},
      "the same rows through one prepared statement in one transaction");
}

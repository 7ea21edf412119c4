// The cost of storing a contact download: 10,000 contacts through `addContactToDB` in batches of
// 100, as the init handler writes its pages, against its floor, a raw SQLite insert of the same
// rows in one transaction on a prepared statement; the run ends with the ratio of the two.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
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

void BM_AddContactsInBatches(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("main.sqlite");
  ZarnImdbManager* db = qorv::singleton<ZarnImdbManager>::instance();
  if (!db->initDb(path)) {
    state.SkipWithError("initDb failed");
    return;
  }
  const auto& contacts = Contacts();
  for (auto _ : state) {
    state.PauseTiming();
    db->deleteAllContacts(path);
    state.ResumeTiming();
    for (int first = 0; first < kContacts; first += kBatch) {
      ZarnImdbManager::Batch batch(db, path);
      for (int i = first; i < first + kBatch; ++i) {
        if (!db->addContactToDB(path, contacts[i])) state.SkipWithError("insert failed");
      }
      if (!batch.commit()) state.SkipWithError("commit failed");
    }
  }
  db->unInitDb(path);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_AddContactsInBatches)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_RawInsertOneTransaction(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("raw.sqlite");
  std::vector<ContactDB> rows;
  for (const auto& contact : Contacts()) {
    rows.push_back(ZarnImDbDataConvertor::contactConvertor(contact));
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE 'ContactDB' ( 'contactid' INTEGER PRIMARY KEY NOT NULL , 'zarnimid' "
               "TEXT UNIQUE NOT NULL , 'nickname' TEXT NOT NULL , 'type' INTEGER NOT NULL , "
               "'remark' TEXT NOT NULL , 'bigheadimg' TEXT NOT NULL , 'smallheadimg' TEXT NOT "
               "NULL , 'source' INTEGER NOT NULL , 'nicknamepyinit' TEXT NOT NULL , "
               "'nicknamequanpin' TEXT NOT NULL , 'remarkpyinit' TEXT NOT NULL , 'remarkquanpin' "
               "TEXT NOT NULL , 'antispamticket' TEXT NOT NULL , 'sex' INTEGER NOT NULL , 'ext1' "
               "TEXT NOT NULL , 'ext2' TEXT NOT NULL ) ",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO ContactDB (zarnimid, nickname, type, remark, bigheadimg, "
                     "smallheadimg, source, nicknamepyinit, nicknamequanpin, remarkpyinit, "
                     "remarkquanpin, antispamticket, sex, ext1, ext2) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                     -1, &insert, nullptr);
  auto text = [&](int index, const std::string& value) {
    sqlite3_bind_text(insert, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  };
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM ContactDB", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const ContactDB& row : rows) {
      text(1, row.zarnimid);
      text(2, row.nickname);
      sqlite3_bind_int64(insert, 3, row.type);
      text(4, row.remark);
      text(5, row.bigheadimg);
      text(6, row.smallheadimg);
      sqlite3_bind_int64(insert, 7, row.source);
      text(8, row.nicknamepyinit);
      text(9, row.nicknamequanpin);
      text(10, row.remarkpyinit);
      text(11, row.remarkquanpin);
      text(12, row.antispamticket);
      sqlite3_bind_int64(insert, 13, row.sex);
      text(14, row.ext1);
      text(15, row.ext2);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_RawInsertOneTransaction)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return zarn_bench::RunWithRatio(
      argc, argv, "BM_AddContactsInBatches", "BM_RawInsertOneTransaction",
      "contacts in batches of 100 / raw insert in one transaction", 5.0);
}

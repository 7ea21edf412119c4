// The cost of storing a contact download: 10,000 contacts through `addContactToDB` in batches of
// 100, as the init handler writes its pages, against its floor, a raw SQLite insert of the same
// rows on a prepared statement with the same commits (one per 100 rows, which is what makes each
// page durable); the two run in interleaved pairs and the program fails when the median ratio of
// their CPU time misses its target. The files are on a tmpfs unless "--dir=PATH" puts them
// elsewhere.

#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "bench/raw_contact_insert.h"
#include "zarndev/qorv/singleton.h"
#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr int kContacts = 10000;
constexpr int kBatch = 100;

const std::vector<zarnim::Contact>& Contacts() {
  static const std::vector<zarnim::Contact> contacts = zarn_bench::DownloadContacts(kContacts);
  return contacts;
}

using zarn_bench::BenchDir;
using zarn_bench::Fail;

// The library's way: `addContactToDB` in batches of 100, as the init handler writes its pages.
class Batches {
 public:
  explicit Batches(const std::string& parent)
      : dir_(parent),
        path_(dir_.file("main.sqlite")),
        db_(qorv::singleton<ZarnImdbManager>::instance()) {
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

std::vector<ContactDB> Rows() {
  std::vector<ContactDB> rows;
  for (const auto& contact : Contacts()) {
    rows.push_back(ZarnImDbDataConvertor::contactConvertor(contact));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, 21, zarn_bench::Gate::kCpu, {"--dir="});
  const std::string parent = zarn_bench::FilesParent(argc, argv);
  Batches batches(parent);
  zarn_bench::RawContactInsert raw(Rows(), kBatch, parent);
  // One operation is one contact; a run stores the whole download.
  return pairs.Run(
      {"raw insert", zarn_bench::Around([&](long) { raw.Run(kContacts); }), [&] { raw.Prepare(); }},
      {{{"batches of 100", zarn_bench::Around([&](long) { batches.Run(kContacts); }),
         [&] { batches.Prepare(); }},
        5.0,
        {}}},
      "the converted rows through one prepared statement, one transaction per 100 rows, same "
      "schema and pragmas",
      kContacts);
}

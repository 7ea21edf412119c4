// The cost of a contact download: 10,000 contacts (and 100,000 with "--large") in pages of 100
// through libzarn.so's IM interface (InitImContact to OnInitContactsComplete), with the fake
// service answering each init request at once, against its floor, a raw SQLite insert of the
// stored rows on a prepared statement with one commit per page, as the download makes each page
// durable, its texts copied by SQLite as in every earlier round of these figures. Beside it run
// the same insert with its texts bound where they are, as the library binds them, and the work
// any download must do, written out bare. The paths run in interleaved pairs; the program fails
// when the median ratio of the CPU time of the download to the floor's, or to that work's, misses
// its target. The files are on a tmpfs unless "--dir=PATH" puts them elsewhere.

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/im_init_download.h"
#include "bench/paired_ratio.h"
#include "bench/raw_contact_insert.h"
#include "qorv/base64.h"
#include "zarn_im.pb.h"

namespace {

using zarn_bench::InitDownload;
using zarn_bench::InitPages;
using zarn_bench::kPage;
// The most a download may cost: in raw inserts (texts copied), and in the work any download must
// do.
constexpr double kDownloadTarget = 1.6;
constexpr double kDownloadWorkTarget = 1.2;

// What any download of these pages must do, written out bare with no library code: read each
// page and each contact command; look the contact up by its IM id; encode the six texts the
// database keeps in Base64 with the support library; insert the row on a prepared statement
// (texts bound where they are); serialise the contact once for its report; commit each page. It
// runs in the same turns as the floor and tells how much of the gap to the floor any download
// pays that stores, encodes and reports what the library's must.
class DownloadWork {
 public:
  DownloadWork(int count, const std::string& parent)
      : count_(count),
        dir_(parent),
        pages_(InitPages(count)),
        db_(zarn_bench::OpenContactDb(dir_.file("work.sqlite"))),
        select_(zarn_bench::PrepareOn(
            db_,
            "SELECT contactid, zarnimid, nickname, type, remark, bigheadimg, smallheadimg, "
            "source, nicknamepyinit, nicknamequanpin, remarkpyinit, remarkquanpin, "
            "antispamticket, sex, ext1, ext2 FROM ContactDB WHERE zarnimid = ?1")),
        insert_(zarn_bench::PrepareOn(db_, zarn_bench::kInsertContactSql)) {}
  ~DownloadWork() {
    sqlite3_finalize(select_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  DownloadWork(const DownloadWork&) = delete;
  DownloadWork& operator=(const DownloadWork&) = delete;

  void Prepare() { sqlite3_exec(db_, "DELETE FROM ContactDB", nullptr, nullptr, nullptr); }
  void Run() {
    std::size_t reported = 0;
    for (const std::string& bytes : pages_) {
      zarn::ImInitResponse page;
      if (!page.ParseFromString(bytes)) zarn_bench::Fail("page not read");
      if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        zarn_bench::Fail("begin failed");
      }
      for (const zarn::CmdItem& item : page.cmdlist()) reported += Store(item.cmdbuf());
      if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        zarn_bench::Fail("commit failed");
      }
    }
    if (reported < static_cast<std::size_t>(count_)) zarn_bench::Fail("contacts not reported");
  }

 private:
  // Returns the size of the contact's report.
  std::size_t Store(const std::string& command_bytes) {
    zarn::ImModContact command;
    if (!command.ParseFromString(command_bytes)) zarn_bench::Fail("command not read");
    zarnim::Contact contact;
    contact.set_zarnimid(std::move(*command.mutable_zarnimid()));
    contact.set_nickname(std::move(*command.mutable_nickname()));
    contact.set_type(command.type());
    contact.set_remark(std::move(*command.mutable_remark()));
    contact.set_bigheadimg(std::move(*command.mutable_bigheadimg()));
    contact.set_smallheadimg(std::move(*command.mutable_smallheadimg()));
    contact.set_source(command.source());
    contact.set_nicknamepyinit(std::move(*command.mutable_nicknamepyinit()));
    contact.set_nicknamequanpin(std::move(*command.mutable_nicknamequanpin()));
    contact.set_antispamticket(std::move(*command.mutable_antispamticket()));
    contact.set_sex(command.sex());

    Bind(select_, 1, contact.zarnimid());
    if (sqlite3_step(select_) != SQLITE_DONE) zarn_bench::Fail("contact already stored");
    sqlite3_reset(select_);

    const std::string texts[] = {
        base64_.encode(contact.nickname()),       base64_.encode(contact.remark()),
        base64_.encode(contact.nicknamepyinit()), base64_.encode(contact.nicknamequanpin()),
        base64_.encode(contact.remarkpyinit()),   base64_.encode(contact.remarkquanpin())};
    static const std::string kEmpty;
    Bind(insert_, 1, contact.zarnimid());
    Bind(insert_, 2, texts[0]);
    sqlite3_bind_int64(insert_, 3, contact.type());
    Bind(insert_, 4, texts[1]);
    Bind(insert_, 5, contact.bigheadimg());
    Bind(insert_, 6, contact.smallheadimg());
    sqlite3_bind_int64(insert_, 7, contact.source());
    Bind(insert_, 8, texts[2]);
    Bind(insert_, 9, texts[3]);
    Bind(insert_, 10, texts[4]);
    Bind(insert_, 11, texts[5]);
    Bind(insert_, 12, contact.antispamticket());
    sqlite3_bind_int64(insert_, 13, contact.sex());
    Bind(insert_, 14, kEmpty);
    Bind(insert_, 15, kEmpty);
    if (sqlite3_step(insert_) != SQLITE_DONE) zarn_bench::Fail("insert failed");
    sqlite3_reset(insert_);
    return contact.SerializePartialAsString().empty() ? 0 : 1;
  }
  static void Bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }

  const int count_;
  zarn_bench::BenchDir dir_;
  const std::vector<std::string> pages_;
  qorv::Base64 base64_;
  sqlite3* const db_;
  sqlite3_stmt* const select_;
  sqlite3_stmt* const insert_;
};

// Runs the pairs for a download of `count` contacts; returns the exit code.
int Compare(zarn_bench::PairedRatio& pairs, const std::string& parent, int count) {
  InitDownload download(count, parent);
  download.Prepare();
  download.Run();
  const std::vector<ContactDB> rows = download.StoredRows();
  zarn_bench::RawContactInsert raw(rows, kPage, parent);
  zarn_bench::RawContactInsert raw_in_place(rows, kPage, parent,
                                            zarn_bench::RawContactInsert::Binding::kWhereTheyAre);
  DownloadWork work(count, parent);
  const std::string in_place_name = "raw insert, texts bound where they are";
  const std::string work_name = "work of a download of " + std::to_string(count);
  // One operation is one contact; a run is the whole download.
  return pairs.Run(
      {"raw insert", zarn_bench::Around([&](long) { raw.Run(count); }), [&] { raw.Prepare(); }},
      {{{in_place_name, zarn_bench::Around([&](long) { raw_in_place.Run(count); }),
         [&] { raw_in_place.Prepare(); }},
        0,
        {}},
       {{work_name, zarn_bench::Around([&](long) { work.Run(); }), [&] { work.Prepare(); }}, 0, {}},
       {{"init download of " + std::to_string(count),
         zarn_bench::Around([&](long) { download.Run(); }), [&] { download.Prepare(); }},
        kDownloadTarget,
        {{work_name, kDownloadWorkTarget}, {in_place_name}}}},
      "the stored rows through one prepared statement, texts copied by SQLite, one transaction "
      "per page of 100",
      count);
}

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, 21, zarn_bench::Gate::kCpu, {"--dir=", "--large"});
  const std::string parent = zarn_bench::FilesParent(argc, argv);
  int code = Compare(pairs, parent, 10000);
  if (zarn_bench::Option(argc, argv, "--large", nullptr) != nullptr) {
    code = std::max(code, Compare(pairs, parent, 100000));
  }
  return code;
}

#ifndef BENCH_IM_INIT_DOWNLOAD_H_
#define BENCH_IM_INIT_DOWNLOAD_H_

// A contact download through libzarn.so's IM interface (InitImContact to OnInitContactsComplete),
// the fake service answering each init request at once with pages of `kPage` contacts: measured
// by the download benchmark, and the yardstick of the sync benchmark. Single-threaded use from
// the benchmark's main.

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/raw_contact_insert.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace zarn_bench {

constexpr char kInitAppId[] = "bench-init";
constexpr unsigned int kInitCmdid = 3172;
constexpr unsigned int kSyncCmdid = 3135;
constexpr int kPage = 100;

// The contact command of a download's contact, every field it carries set.
inline std::string ModContactCmd(const zarnim::Contact& contact) {
  zarn::ImModContact command;
  command.set_zarnimid(contact.zarnimid());
  command.set_nickname(contact.nickname());
  command.set_type(contact.type());
  command.set_remark(contact.remark());
  command.set_bigheadimg(contact.bigheadimg());
  command.set_smallheadimg(contact.smallheadimg());
  command.set_source(contact.source());
  command.set_nicknamepyinit(contact.nicknamepyinit());
  command.set_nicknamequanpin(contact.nicknamequanpin());
  command.set_antispamticket(contact.antispamticket());
  command.set_sex(contact.sex());
  return command.SerializeAsString();
}

// The init pages of a download of `count` contacts, serialised once: each asks for the next but
// the last.
inline std::vector<std::string> InitPages(int count) {
  const std::vector<zarnim::Contact> contacts = DownloadContacts(count);
  std::vector<std::string> pages;
  for (int first = 0; first < count; first += kPage) {
    zarn::ImInitResponse page;
    page.mutable_baseresponse()->set_ret(0);
    page.set_currentsynckey("cur-" + std::to_string(first));
    page.set_maxsynckey("max");
    page.set_continueflag(first + kPage < count ? 1 : 0);
    for (int i = first; i < first + kPage; ++i) {
      zarn::CmdItem* item = page.add_cmdlist();
      item->set_cmdid(2);
      item->set_cmdbuf(ModContactCmd(contacts[i]));
    }
    pages.push_back(page.SerializeAsString());
  }
  return pages;
}

// Waits for the download's completion report.
class Completion : public ZarnImAppCallback {
 public:
  void OnInitContactsComplete(int error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    done_ = true;
    cond_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return done_; });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  int error_ = 0;
};

// The library's way: a fresh start of the IM interface downloads `count` contacts into its empty
// contact database, in a directory under `parent`. Resets the fake service.
class InitDownload {
 public:
  InitDownload(int count, const std::string& parent)
      : count_(count), dir_(parent), pages_(InitPages(count)), im_(GetImAppInterface(kInitAppId)) {
    zarn_network::FakeService& service = zarn_network::FakeService::Instance();
    service.Reset();
    service.AnswerCmdid(kInitAppId, kInitCmdid, [this](const zarn_network::FakeRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t page = std::min(next_page_++, pages_.size() - 1);
      return zarn_network::FakeReply::Response(pages_[page]);
    });
    zarn::ImSyncResponse nothing_new;
    nothing_new.mutable_baseresponse()->set_ret(0);
    nothing_new.set_keybuf("max");
    service.AnswerCmdid(kInitAppId, kSyncCmdid,
                        zarn_network::FakeReply::Response(nothing_new.SerializeAsString()));
  }
  ~InitDownload() {
    im_->Uninit();
    DestroyImAppInterface(kInitAppId);
  }

  void Prepare() {
    im_->Uninit();
    std::error_code error;
    std::filesystem::remove_all(CacheDir(), error);
    im_->Init(dir_.path());
    im_->SetCallback(&completion_);
    std::lock_guard<std::mutex> lock(mutex_);
    next_page_ = 0;
  }
  void Run() {
    completion_.Reset();
    im_->InitImContact();
    if (completion_.Wait() != 0) Fail("download failed");
  }
  // The rows the download stored, as the database holds them.
  std::vector<ContactDB> StoredRows() {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    std::vector<ContactDB> rows;
    if (sqlite3_open((CacheDir() + "/main.sqlite").c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT zarnimid, nickname, type, remark, bigheadimg, smallheadimg, "
                           "source, nicknamepyinit, nicknamequanpin, remarkpyinit, remarkquanpin, "
                           "antispamticket, sex, ext1, ext2 FROM ContactDB",
                           -1, &select, nullptr) == SQLITE_OK) {
      auto text = [select](int column) {
        const unsigned char* value = sqlite3_column_text(select, column);
        return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : "";
      };
      while (sqlite3_step(select) == SQLITE_ROW) {
        ContactDB row;
        row.zarnimid = text(0);
        row.nickname = text(1);
        row.type = static_cast<uint32_t>(sqlite3_column_int64(select, 2));
        row.remark = text(3);
        row.bigheadimg = text(4);
        row.smallheadimg = text(5);
        row.source = static_cast<uint32_t>(sqlite3_column_int64(select, 6));
        row.nicknamepyinit = text(7);
        row.nicknamequanpin = text(8);
        row.remarkpyinit = text(9);
        row.remarkquanpin = text(10);
        row.antispamticket = text(11);
        row.sex = static_cast<uint32_t>(sqlite3_column_int64(select, 12));
        row.ext1 = text(13);
        row.ext2 = text(14);
        rows.push_back(row);
      }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (rows.size() != static_cast<std::size_t>(count_)) {
      Fail("the download did not store every contact");
    }
    return rows;
  }

 private:
  std::string CacheDir() const { return dir_.path() + "/zarnim_cache/" + kInitAppId; }

  const int count_;
  BenchDir dir_;
  const std::vector<std::string> pages_;
  ZarnImAppInterface* const im_;
  Completion completion_;
  std::mutex mutex_;  // guards next_page_
  std::size_t next_page_ = 0;
};

}  // namespace zarn_bench

#endif  // BENCH_IM_INIT_DOWNLOAD_H_

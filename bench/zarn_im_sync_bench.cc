// The cost of a synced change: 10,000 contacts added over sync pages of 100 through libzarn.so's
// IM interface (StartImSync to the report of the last change), with the fake service answering
// each sync request at once, against its yardstick, a contact download of as many contacts in
// pages of as many (InitImContact to OnInitContactsComplete), at the same durability. Both store
// the same rows and report each; a sync page is stored in one transaction as a download page is,
// so a synced change must cost little more than a downloaded contact. The paths run in
// interleaved pairs; the program fails when the median ratio of their CPU time misses its target.
// The files are on a tmpfs unless "--dir=PATH" puts them elsewhere.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/im_init_download.h"
#include "bench/paired_ratio.h"
#include "bench/raw_contact_insert.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

constexpr char kSyncAppId[] = "bench-sync";
constexpr int kChanges = 10000;
// The most a synced change may cost, in downloaded contacts.
constexpr double kSyncTarget = 1.5;

// The sync pages that add `count` contacts: each asks for the next but the last.
std::vector<std::string> SyncPages(int count) {
  const std::vector<zarnim::Contact> contacts = zarn_bench::DownloadContacts(count);
  std::vector<std::string> pages;
  for (int first = 0; first < count; first += zarn_bench::kPage) {
    zarn::ImSyncResponse page;
    page.mutable_baseresponse()->set_ret(0);
    page.set_keybuf("key-" + std::to_string(first));
    page.set_continueflag(first + zarn_bench::kPage < count ? 1 : 0);
    for (int i = first; i < first + zarn_bench::kPage; ++i) {
      zarn::CmdItem* item = page.add_cmdlist();
      item->set_cmdid(2);
      item->set_cmdbuf(zarn_bench::ModContactCmd(contacts[i]));
    }
    pages.push_back(page.SerializeAsString());
  }
  return pages;
}

// Waits for the report of the last change of a sync.
class Changes : public ZarnImAppCallback {
 public:
  void OnContactUpdate(int, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++reported_ == expected_) cond_.notify_one();
  }
  void Expect(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    reported_ = 0;
    expected_ = count;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return reported_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int reported_ = 0;
  int expected_ = 0;
};

// The library's way: a fresh start of the IM interface syncs `count` new contacts into its empty
// contact database, in a directory under `parent`.
class SyncRun {
 public:
  SyncRun(int count, const std::string& parent)
      : count_(count), dir_(parent), pages_(SyncPages(count)), im_(GetImAppInterface(kSyncAppId)) {
    zarn_network::FakeService::Instance().AnswerCmdid(
        kSyncAppId, zarn_bench::kSyncCmdid, [this](const zarn_network::FakeRequest&) {
          std::lock_guard<std::mutex> lock(mutex_);
          const std::size_t page = std::min(next_page_++, pages_.size() - 1);
          return zarn_network::FakeReply::Response(pages_[page]);
        });
  }
  ~SyncRun() {
    im_->Uninit();
    DestroyImAppInterface(kSyncAppId);
  }
  SyncRun(const SyncRun&) = delete;
  SyncRun& operator=(const SyncRun&) = delete;

  void Prepare() {
    // Waits for the end of the last run, which stores its key after its last report.
    im_->Uninit();
    std::error_code error;
    std::filesystem::remove_all(dir_.path() + "/zarnim_cache", error);
    im_->Init(dir_.path());
    im_->SetCallback(&changes_);
    std::lock_guard<std::mutex> lock(mutex_);
    next_page_ = 0;
  }
  void Run() {
    changes_.Expect(count_);
    im_->StartImSync(3, 7);
    changes_.Wait();
  }

 private:
  const int count_;
  zarn_bench::BenchDir dir_;
  const std::vector<std::string> pages_;
  ZarnImAppInterface* const im_;
  Changes changes_;
  std::mutex mutex_;  // guards next_page_
  std::size_t next_page_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, 21, zarn_bench::Gate::kCpu, {"--dir="});
  const std::string parent = zarn_bench::FilesParent(argc, argv);
  // The download first: it resets the fake service.
  zarn_bench::InitDownload download(kChanges, parent);
  SyncRun sync(kChanges, parent);
  // One operation is one contact; a run is the whole download or sync.
  return pairs.Run({"init download of " + std::to_string(kChanges),
                    zarn_bench::Around([&](long) { download.Run(); }), [&] { download.Prepare(); }},
                   {{{"sync of " + std::to_string(kChanges) + " changes",
                      zarn_bench::Around([&](long) { sync.Run(); }), [&] { sync.Prepare(); }},
                     kSyncTarget,
                     {}}},
                   "a contact download of as many contacts, pages of 100, at the same durability",
                   kChanges);
}

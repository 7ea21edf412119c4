// What a power loss leaves of the IM contact store and account, through libzarn.so's exports and
// the fake service: at every report of a stored change, the disk image a power loss would leave
// at that moment (tests/support/power_loss_disk.h) is taken; after the run a new `Init` opens
// each image, where the reported change must be, the sync key must not run ahead of the store,
// and the download's mark "true" must stand over a complete store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/im_replies.h"
#include "tests/support/power_loss_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::ImContactCmd;
using zarn_test::PowerLossDisk;

constexpr char kApp[] = "app-power-loss";
constexpr char kAlias[] = "Alias of u1";
constexpr char kAsker[] = "asker";

// The store's pages in the order the run applies them: two of the download, then two of the
// sync that follows it. A key stored in the account stands for the page it came with: the
// download stores its last page's maximum key, a sync its page's key.
struct Page {
  std::string key;
  std::vector<std::string> added;    // contacts
  std::vector<std::string> deleted;  // contacts
  std::vector<std::string> asking;   // friend requests
};
const std::vector<Page> kPages = {
    {"max-p1", {"u1", "u2"}, {}, {}},
    {"max-p2", {"u3"}, {}, {}},
    {"s1", {"s1a", "s1b"}, {}, {kAsker}},
    {"s2", {"s2a"}, {"s1b"}, {}},
};
constexpr std::size_t kDownloadPages = 2;

// What an image holds, as a new start of the library finds it.
struct Found {
  std::set<std::string> contacts;
  std::map<std::string, std::string> remarks;
  std::set<std::string> requests;
  std::string mark;
  std::string sync_key;
};

// Whether `id` is stored (as a contact, or with `requests` as a friend request) once the first
// `pages` pages are.
bool StoredAfter(std::size_t pages, const std::string& id, bool requests) {
  bool stored = false;
  for (std::size_t i = 0; i < pages; ++i) {
    const auto has = [&id](const std::vector<std::string>& ids) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (has(requests ? kPages[i].asking : kPages[i].added)) stored = true;
    if (!requests && has(kPages[i].deleted)) stored = false;
  }
  return stored;
}

// Whether `stored` is the state of `id` once some `first` or more pages are: the store may be
// ahead of a key, never behind it.
bool AtOrAfter(std::size_t first, const std::string& id, bool stored, bool requests) {
  for (std::size_t pages = first; pages <= kPages.size(); ++pages) {
    if (StoredAfter(pages, id, requests) == stored) return true;
  }
  return false;
}

// An image taken at a report.
struct Shot {
  std::string report;
  std::string folder;
  bool accepting;  // the friend request's acceptance had been asked for
};

class ImPowerLossTest : public ::testing::Test, public ZarnImAppCallback {
 protected:
  void SetUp() override {
    service().Reset();
    service().AnswerCmdid(
        kApp, zarn_test::kImInitCmdid, [](const zarn_network::FakeRequest& request) {
          zarn::ImInitRequest init;
          init.ParseFromString(request.body);
          const bool first = init.currentsynckey().empty();
          const Page& page = kPages[first ? 0 : 1];
          const std::string name = first ? "p1" : "p2";
          return FakeReply::Response(
              zarn_test::ImInitPage(Cmds(page), "cur-" + name, page.key, first ? 1 : 0));
        });
    service().AnswerCmdid(
        kApp, zarn_test::kImSyncCmdid, [](const zarn_network::FakeRequest& request) {
          zarn::ImSyncRequest sync;
          sync.ParseFromString(request.body);
          const bool first = sync.keybuf() == kPages[kDownloadPages - 1].key;
          const Page& page = kPages[kDownloadPages + (first ? 0 : 1)];
          return FakeReply::Response(zarn_test::ImSyncPage(Cmds(page), page.key, first ? 1 : 0));
        });
    service().AnswerCmdid(kApp, zarn_test::kImOplogCmdid,
                          FakeReply::Response(zarn_test::ImOplogReply()));
    service().AnswerCmdid(kApp, zarn_test::kImAcceptCmdid,
                          FakeReply::Response(zarn_test::ImOplogReply()));
    im_ = GetImAppInterface(kApp);
  }
  void TearDown() override { DestroyImAppInterface(kApp); }
  static FakeService& service() { return FakeService::Instance(); }

  static std::vector<zarn::CmdItem> Cmds(const Page& page) {
    std::vector<zarn::CmdItem> cmds;
    for (const std::string& id : page.added) cmds.push_back(ImContactCmd(id, "nick-" + id));
    for (const std::string& id : page.deleted) cmds.push_back(zarn_test::ImDeleteContactCmd(id));
    for (const std::string& id : page.asking) cmds.push_back(zarn_test::ImFriendRequestCmd(id));
    return cmds;
  }

  // The reports of stored changes: each takes the images of that moment, on the library's
  // thread, before the library goes on.
  void OnInitContactsComplete(int error) override { Shoot("init " + std::to_string(error)); }
  void OnContactUpdate(int type, const std::string& id, const std::string&) override {
    Shoot("contact " + std::to_string(type) + " " + id);
  }
  void OnContactVerifyRequestUpdate(const std::string& id, const std::string&) override {
    Shoot("request " + id);
  }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string& alias) override {
    Shoot("alias " + std::to_string(error) + " " + id + " " + alias);
  }
  void OnHandleContactVerifyRequestComplete(const std::string& id, int error) override {
    Shoot("accepted " + id + " " + std::to_string(error));
  }

  void Shoot(const std::string& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto unsynced : {PowerLossDisk::Unsynced::kLost, PowerLossDisk::Unsynced::kKept}) {
      const bool lost = unsynced == PowerLossDisk::Unsynced::kLost;
      const std::string folder = images_.file(std::to_string(shots_.size()));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      disk_->Image(folder, unsynced);
      shots_.push_back({report + (lost ? " (unsynced writes lost)" : " (unsynced writes kept)"),
                        folder, accepting_.load()});
    }
  }
  std::size_t Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shots_.size() / 2;
  }
  // The friend request's acceptance waits on the test clock.
  bool AdvanceUntilReports(std::size_t count) {
    for (int second = 0; second < 60; ++second) {
      if (service().WaitUntil([&] { return Reports() >= count; }, std::chrono::milliseconds(50))) {
        return true;
      }
      clock_.advance(1000);
    }
    return service().WaitUntil([&] { return Reports() >= count; });
  }

  // Starts the library on the image in `folder` and reads what it finds there.
  Found Open(const std::string& folder) {
    im_->Init(folder);
    Found found;
    for (const std::string& entry : im_->GetAllImContact()) {
      zarnim::Contact contact;
      EXPECT_TRUE(contact.ParseFromString(entry));
      found.contacts.insert(contact.zarnimid());
      found.remarks[contact.zarnimid()] = contact.remark();
    }
    for (const std::string& entry : im_->GetAllUnVerifyRequests()) {
      zarnim::VerifyUserRequestData request;
      EXPECT_TRUE(request.ParseFromString(entry));
      found.requests.insert(request.zarnimid());
    }
    const std::string account = folder + "/zarnim_cache/" + kApp + "/im_account.ini";
    found.mark = zarn_test::AccountValue(account, "kImKeyZarnImInitComplete");
    found.sync_key = qorv::base64_decode(zarn_test::AccountValue(account, "kImKeyImSyncKey"));
    im_->Uninit();
    return found;
  }

  // What the report said is stored, and what every image must hold.
  static void Check(const Shot& shot, const Found& found) {
    const std::string& report = shot.report;
    std::string kind, id;
    int code = 0;
    std::istringstream in(report);
    in >> kind;
    if (kind == "contact") {
      in >> code >> id;
      EXPECT_EQ(found.contacts.count(id), code == 3 ? 0u : 1u) << "contact " << id;
    } else if (kind == "request") {
      in >> id;
      EXPECT_EQ(found.requests.count(id), 1u) << "friend request " << id;
    } else if (kind == "accepted") {
      in >> id >> code;
      EXPECT_EQ(found.requests.count(id), 0u) << "accepted friend request " << id;
    } else if (kind == "alias") {
      in >> code >> id;
      EXPECT_EQ(found.remarks.count(id) ? found.remarks.at(id) : "<no contact>", kAlias);
    } else if (kind == "init") {
      EXPECT_EQ(found.mark, "true");
    }
    // A key or mark stands for the pages before it: none of their changes may be missing.
    std::size_t first = 0;
    for (std::size_t i = 0; i < kPages.size(); ++i) {
      if (found.sync_key == kPages[i].key) first = i + 1;
    }
    EXPECT_TRUE(found.sync_key.empty() || first > 0) << "sync key " << found.sync_key;
    if (found.mark == "true") first = std::max(first, kDownloadPages);
    for (const Page& page : kPages) {
      for (const std::string& contact : page.added) {
        EXPECT_TRUE(AtOrAfter(first, contact, found.contacts.count(contact) == 1, false))
            << "contact " << contact << " under the key " << found.sync_key << " and the mark "
            << found.mark;
      }
    }
    if (!shot.accepting) {
      EXPECT_TRUE(AtOrAfter(first, kAsker, found.requests.count(kAsker) == 1, true))
          << "friend request under the key " << found.sync_key;
    }
  }

  zarn_test::ScopedManualClock clock_;
  zarn_test::TempDir work_;
  zarn_test::TempDir images_;
  std::unique_ptr<PowerLossDisk> disk_;
  ZarnImAppInterface* im_ = nullptr;
  std::atomic<bool> accepting_{false};
  std::mutex mutex_;
  std::vector<Shot> shots_;  // guarded by mutex_
};

// The download, the sync it starts, an alias and an accepted friend request, each report of a
// stored change followed by a power loss.
TEST_F(ImPowerLossTest, EveryReportedChangeOutlivesAPowerLossAtItsReport) {
  disk_ = std::make_unique<PowerLossDisk>(work_.path());
  im_->Init(work_.path());
  im_->SetCallback(this);
  im_->InitImContact();
  // u1, u2, u3, the end of the download; s1a, s1b, the request, s1b's deletion, s2a.
  const std::size_t synced = 9;
  ASSERT_TRUE(service().WaitUntil([&] { return Reports() >= synced; }));
  im_->UpdateContactAlias("u1", kAlias);
  accepting_.store(true);
  im_->AcceptImFriendRequest(kAsker, true);
  ASSERT_TRUE(AdvanceUntilReports(synced + 2));
  ASSERT_TRUE(service().WaitIdle());
  im_->Uninit();
  disk_.reset();

  std::vector<Shot> shots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shots = shots_;
  }
  std::set<std::string> reports;
  for (const Shot& shot : shots) {
    SCOPED_TRACE("power loss at the report \"" + shot.report + "\"");
    reports.insert(shot.report.substr(0, shot.report.find(" (")));
    Check(shot, Open(shot.folder));
  }
  EXPECT_EQ(reports, (std::set<std::string>{
                         "contact 1 u1", "contact 1 u2", "contact 1 u3", "init 0", "contact 1 s1a",
                         "contact 1 s1b", "request asker", "contact 3 s1b", "contact 1 s2a",
                         std::string("alias 0 u1 ") + kAlias, "accepted asker 0"}));
}

}  // namespace

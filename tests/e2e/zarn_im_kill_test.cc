// A process killed inside a sync page, through libzarn.so's exports and the fake service: a child
// process starts an IM application id, downloads its contacts and is killed with SIGKILL at the
// N-th write or sync of its work folder while it applies a sync page of 200 mixed commands. The
// test's own process, which starts the library only after its children are gone, then starts each
// folder anew: the store must be the server's before the page or after it, never a mix, the sync
// key no further than the store and the download still finished; a sync must then bring the
// store to the after-state. ZARN_KILL_POINTS=N kills at N points (60 by default): all but a few
// spread evenly over the page's writes and syncs, the others drawn at random; ZARN_KILL_SEED=S
// repeats the draw a failure printed.

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/env_number.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kApp[] = "app-kill";
// The download's key, the one the empty sync after it moves to, and the page's.
constexpr char kDownloadKey[] = "kill-download";
constexpr char kBeforeKey[] = "kill-before";
constexpr char kAfterKey[] = "kill-after";
constexpr int kDownloaded = 150;
constexpr unsigned int kChildSeconds = 60;
// Of the default points, those drawn at random.
constexpr unsigned long kRandomPoints = 4;

// How a child ended, when it was not killed.
enum ChildExit { kPageApplied = 0, kNotDownloaded = 2, kNotSynced = 3 };

// The store as the server has it: contacts (id, nickname) and friend requests.
struct State {
  std::map<std::string, std::string> contacts;
  std::set<std::string> requests;
  bool operator==(const State& other) const {
    return contacts == other.contacts && requests == other.requests;
  }
};

// One command of the page, and what it does to the server's state.
struct Change {
  enum Kind { kAdd, kModify, kDelete, kRequest } kind;
  std::string id;
};

std::string Id(char prefix, int n) {
  char id[16];
  ::snprintf(id, sizeof(id), "%c%03d", prefix, n);
  return id;
}

// The page: 100 new contacts, 50 downloaded ones renamed, 49 deleted, a friend request among
// them.
std::vector<Change> PageChanges() {
  std::vector<Change> changes;
  for (int i = 0; i < 50; ++i) {
    changes.push_back({Change::kAdd, Id('a', 2 * i)});
    changes.push_back({Change::kModify, Id('d', i)});
    if (i == 25) changes.push_back({Change::kRequest, "asker"});
    changes.push_back({Change::kAdd, Id('a', 2 * i + 1)});
    if (i < 49) changes.push_back({Change::kDelete, Id('d', 100 + i)});
  }
  return changes;
}

std::string Nickname(const Change& change) {
  return (change.kind == Change::kModify ? "renamed-" : "nick-") + change.id;
}

zarn::CmdItem Command(const Change& change) {
  switch (change.kind) {
    case Change::kDelete:
      return zarn_test::ImDeleteContactCmd(change.id);
    case Change::kRequest:
      return zarn_test::ImFriendRequestCmd(change.id);
    default:
      return zarn_test::ImContactCmd(change.id, Nickname(change));
  }
}

State Before() {
  State state;
  for (int i = 0; i < kDownloaded; ++i) state.contacts[Id('d', i)] = "nick-" + Id('d', i);
  return state;
}

State After() {
  State state = Before();
  for (const Change& change : PageChanges()) {
    if (change.kind == Change::kDelete) {
      state.contacts.erase(change.id);
    } else if (change.kind == Change::kRequest) {
      state.requests.insert(change.id);
    } else {
      state.contacts[change.id] = Nickname(change);
    }
  }
  return state;
}

// The service: the download in one page, an empty sync that moves its key on to kBeforeKey, the
// page from there to kAfterKey, and nothing new after it.
void Serve(FakeService& service) {
  service.Reset();
  std::vector<zarn::CmdItem> download;
  for (int i = 0; i < kDownloaded; ++i) {
    download.push_back(zarn_test::ImContactCmd(Id('d', i), "nick-" + Id('d', i)));
  }
  service.AnswerCmdid(kApp, zarn_test::kImInitCmdid,
                      FakeReply::Response(zarn_test::ImInitPage(download, "cur", kDownloadKey)));
  std::vector<zarn::CmdItem> page;
  for (const Change& change : PageChanges()) page.push_back(Command(change));
  const std::string page_reply = zarn_test::ImSyncPage(page, kAfterKey);
  service.AnswerCmdid(kApp, zarn_test::kImSyncCmdid, [page_reply](const FakeRequest& request) {
    zarn::ImSyncRequest sync;
    sync.ParseFromString(request.body);
    if (sync.keybuf() == kBeforeKey) return FakeReply::Response(page_reply);
    return FakeReply::Response(
        zarn_test::ImSyncPage({}, sync.keybuf() == kAfterKey ? kAfterKey : kBeforeKey));
  });
}

std::string CacheDir(const std::string& folder) { return folder + "/zarnim_cache/" + kApp; }

std::string AccountValue(const std::string& folder, const std::string& key) {
  return zarn_test::AccountValue(CacheDir(folder) + "/im_account.ini", key);
}

std::string SyncKey(const std::string& folder) {
  return qorv::base64_decode(AccountValue(folder, "kImKeyImSyncKey"));
}

// Counts the writes and syncs of the files and folders below `root` (made by any thread) and
// kills the process at the `kill_at`-th; never with 0.
class KillAt : public zarn_test::SysCallWatcher {
 public:
  KillAt(const std::string& root, unsigned long kill_at) : kill_at_(kill_at) {
    char* real = ::realpath(root.c_str(), nullptr);
    root_ = real != nullptr ? real : root;
    ::free(real);
  }
  void Synced(int fd) override { Step(fd); }
  void Wrote(int fd) override { Step(fd); }
  void Unlinked(const struct stat&) override {}
  unsigned long steps() const { return steps_.load(); }

 private:
  void Step(int fd) {
    char link[32];
    char path[PATH_MAX];
    ::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, path, sizeof(path));
    if (size <= 0 || !Below(std::string(path, static_cast<std::size_t>(size)))) return;
    if (steps_.fetch_add(1) + 1 == kill_at_) ::kill(::getpid(), SIGKILL);
  }

  bool Below(const std::string& path) const {
    return path.compare(0, root_.size(), root_) == 0 &&
           (path.size() == root_.size() || path[root_.size()] == '/');
  }

  std::string root_;
  const unsigned long kill_at_;
  std::atomic<unsigned long> steps_{0};
};

// One life of `folder` in a forked child that never had the library's threads: the download and
// the sync after it, then the page, with `kill_at` counting its steps. Unless killed, the child
// writes how many steps the page took into `steps_file` and exits with a `ChildExit`.
[[noreturn]] void RunChild(const std::string& folder, unsigned long kill_at,
                           const std::string& steps_file) {
  ::alarm(kChildSeconds);
  FakeService& service = FakeService::Instance();
  Serve(service);
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(folder);
  im->InitImContact();
  if (!service.WaitUntil([&] { return SyncKey(folder) == kBeforeKey; }) || !service.WaitIdle()) {
    ::_exit(kNotDownloaded);
  }
  KillAt watcher(folder, kill_at);
  zarn_test::SysFault::Watch(&watcher);
  im->StartImSync(3, 7);
  const bool synced =
      service.WaitUntil([&] { return SyncKey(folder) == kAfterKey; }) && service.WaitIdle();
  // The page ends with its key; the stop's own save (it clears the download's mark) is no part
  // of it.
  zarn_test::SysFault::Watch(nullptr);
  im->Uninit();
  std::ofstream(steps_file) << watcher.steps();
  ::_exit(synced ? kPageApplied : kNotSynced);
}

// Runs a child and returns its status, as waitpid gives it.
int InChild(const std::string& folder, unsigned long kill_at, const std::string& steps_file) {
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(folder, kill_at, steps_file);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  if (!WIFEXITED(status)) return "status " + std::to_string(status);
  switch (WEXITSTATUS(status)) {
    case kPageApplied:
      return "applied the page whole";
    case kNotDownloaded:
      return "the download or the sync after it did not end";
    case kNotSynced:
      return "the page was not stored";
    default:
      return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

// The store as the library left it, read from the file; `Init` rolled back what a kill left
// half-written.
State Stored(const std::string& folder) {
  zarn_test::RawSqlite db(CacheDir(folder) + "/main.sqlite");
  State state;
  for (const auto& row : db.Query("SELECT zarnimid, nickname FROM ContactDB")) {
    state.contacts[row[0]] = qorv::base64_decode(row[1]);
  }
  for (const auto& row : db.Query("SELECT zarnimid FROM verfiycontactInfoDB")) {
    state.requests.insert(row[0]);
  }
  return state;
}

// How many of the page's changes `found` holds, for a failure's message.
std::string Applied(const State& found) {
  const std::vector<Change> changes = PageChanges();
  std::size_t applied = 0;
  for (const Change& change : changes) {
    const auto contact = found.contacts.find(change.id);
    switch (change.kind) {
      case Change::kDelete:
        applied += contact == found.contacts.end();
        break;
      case Change::kRequest:
        applied += found.requests.count(change.id);
        break;
      default:
        applied += contact != found.contacts.end() && contact->second == Nickname(change);
    }
  }
  return std::to_string(applied) + " of the page's " + std::to_string(changes.size()) +
         " changes stored";
}

// The points to kill at: `count` of them, all but `random` spread evenly over the `steps` the
// page took, the others drawn from `seed`.
std::vector<unsigned long> Points(unsigned long steps, unsigned long count, unsigned long random,
                                  unsigned long seed) {
  std::set<unsigned long> points;
  const unsigned long even = count > random ? count - random : count;
  for (unsigned long i = 0; i < even && steps > 0; ++i) {
    points.insert(1 + (even > 1 ? i * (steps - 1) / (even - 1) : 0));
  }
  std::mt19937_64 draw(seed);
  std::uniform_int_distribution<unsigned long> step(1, steps > 0 ? steps : 1);
  for (unsigned long i = 0; i < count - even; ++i) points.insert(step(draw));
  return {points.begin(), points.end()};
}

TEST(ImKillTest, AKillInsideASyncPageLeavesTheStoreBeforeOrAfterThePageAndTheKeyNotAhead) {
  zarn_test::TempDir work;
  // The page's steps, from a life that is not killed.
  const std::string whole = work.file("whole");
  const int counted = InChild(whole, 0, work.file("steps"));
  ASSERT_TRUE(WIFEXITED(counted) && WEXITSTATUS(counted) == kPageApplied) << Describe(counted);
  unsigned long steps = 0;
  std::ifstream(work.file("steps")) >> steps;
  ASSERT_GT(steps, 0u);

  const unsigned long count = zarn_test::EnvNumber("ZARN_KILL_POINTS", 60);
  const unsigned long seed = zarn_test::EnvNumber("ZARN_KILL_SEED", std::random_device{}());
  const std::vector<unsigned long> points =
      Points(steps, count, std::min(kRandomPoints, count / 2), seed);
  std::cout << "the page takes " << steps << " writes and syncs; killing at " << points.size()
            << " of them, random ones from ZARN_KILL_SEED=" << seed << std::endl;

  std::vector<std::string> folders;
  std::vector<bool> killed_at;
  std::size_t kills = 0;
  for (const unsigned long point : points) {
    const std::string folder = work.file("kill-" + std::to_string(point));
    const int status = InChild(folder, point, work.file("steps-" + std::to_string(point)));
    // A point past the page's end in this run (its steps may vary by a few) leaves the page
    // applied, which is checked alike.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    kills += killed;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == kPageApplied))
        << "kill at step " << point << ": " << Describe(status);
    folders.push_back(folder);
    killed_at.push_back(killed);
  }
  // The first step is always among the points: a kill there leaves the state before the page.
  ASSERT_GT(kills, 0u) << "no child was killed inside the page";

  // The library starts in this process only now: a child of fork() cannot use it after.
  FakeService& service = FakeService::Instance();
  const State before = Before();
  const State after = After();
  std::size_t found_before = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("killed at step " + std::to_string(points[i]) + " of " + std::to_string(steps) +
                 ", ZARN_KILL_SEED=" + std::to_string(seed));
    const std::string& folder = folders[i];
    // Offline: the service answers nothing, and nothing asks it for a sync.
    service.Reset();
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(folder);
    // Read while started: the stop clears the mark, so a child that ended its life cleanly left
    // it cleared.
    const std::string key = SyncKey(folder);
    if (killed_at[i]) {
      EXPECT_EQ(AccountValue(folder, "kImKeyZarnImInitComplete"), "true")
          << "the finished download's mark was lost";
    }
    im->Uninit();
    const State found = Stored(folder);
    if (found == before) {
      ++found_before;
      EXPECT_EQ(key, kBeforeKey) << "the key ran ahead of the store";
    } else if (found == after) {
      EXPECT_TRUE(key == kBeforeKey || key == kAfterKey) << "sync key " << key;
    } else {
      ADD_FAILURE() << "the store is neither the state before the page nor after it: "
                    << Applied(found) << "; sync key " << key;
    }

    // A restart and a sync bring the rest of the page.
    Serve(service);
    im->Init(folder);
    im->StartImSync(3, 7);
    EXPECT_TRUE(service.WaitUntil([&] { return SyncKey(folder) == kAfterKey; }));
    EXPECT_TRUE(service.WaitIdle());
    im->Uninit();
    EXPECT_TRUE(Stored(folder) == after)
        << "after a restart and a sync: " << Applied(Stored(folder));
  }
  DestroyImAppInterface(kApp);
  EXPECT_GT(found_before, 0u);
  std::cout << kills << " of " << points.size() << " children killed; " << found_before
            << " left the store as before the page, the others as after it" << std::endl;
}

}  // namespace

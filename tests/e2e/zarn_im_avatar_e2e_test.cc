// Avatar upload, avatar refresh and nickname change through the full facade, with the network
// stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/util.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/log_line_hold.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::ImEvent;

constexpr char kApp[] = "app-avatar";
using zarn_test::kImUploadCmdid;
constexpr unsigned int kRefreshCmdid = 3478;
using zarn_test::kImOplogCmdid;
constexpr char kPicUrl[] = "http://pic/stored";

// A file of `size` bytes whose content differs from byte to byte.
std::string Content(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
  return content;
}

std::string UploadReply(int ret, bool with_position, unsigned int position,
                        const std::string& url = "") {
  zarn::ImUploadFileResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  if (with_position) response.set_startpos(position);
  if (!url.empty()) response.set_picurl(url);
  return response.SerializeAsString();
}

std::string RetReply(int ret) {
  zarn::ImRefreshHeadPicResponse response;
  response.mutable_baseresponse()->set_ret(ret);
  return response.SerializeAsString();
}

// The chunks the server received.
using ChunkLog = zarn_test::EventLog<zarn::ImUploadFileRequest>;

class ImAvatarE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    im_ = CreateZarnImInterface(kApp, kZarnImInterfaceVersion);
    ASSERT_NE(im_, nullptr);
    im_->Init(dir_.path());
    im_->SetCallback(&recorder_);
  }
  // The object stops, and the service forgets its handlers, before the recorders and logs that
  // the cases registered go with the fixture: a case that fails a wait returns with its upload
  // still running, which reports and writes into them until the stop.
  void TearDown() override {
    if (im_ != nullptr) {
      im_->Uninit();
      DestroyZarnImInterface(im_);
    }
    service().Reset();
  }
  FakeService& service() { return FakeService::Instance(); }
  std::string WriteFile(const std::string& content) {
    const std::string path = dir_.path() + "/avatar.jpg";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A fresh recorder of the object's reports, kept until the fixture goes.
  zarn_test::ImCallbackRecorder& NewRecorder() {
    auto& recorder = kept_.Make<zarn_test::ImCallbackRecorder>();
    im_->SetCallback(&recorder);
    return recorder;
  }
  // A server that takes at most `step` bytes of each chunk, noting the chunk in `log`, and names
  // the picture once it has the file.
  void AnswerChunks(unsigned int step, ChunkLog* log) {
    service().AnswerCmdid(kApp, kImUploadCmdid, [step, log](const FakeRequest& r) {
      zarn::ImUploadFileRequest request;
      request.ParseFromString(r.body);
      log->Add(request);
      const unsigned int next =
          request.startpos() + std::min<unsigned int>(step, request.data().size());
      return FakeReply::Response(
          UploadReply(0, true, next, next >= request.totallen() ? kPicUrl : ""));
    });
  }
  std::vector<zarn::ImRefreshHeadPicRequest> Refreshes() {
    std::vector<zarn::ImRefreshHeadPicRequest> refreshes;
    for (const FakeRequest& r : service().Requests(kApp)) {
      if (r.cmdid != kRefreshCmdid) continue;
      refreshes.emplace_back();
      refreshes.back().ParseFromString(r.body);
    }
    return refreshes;
  }

  zarn_test::TempDir dir_;
  ZarnImInterface* im_ = nullptr;
  zarn_test::ImCallbackRecorder recorder_;
  zarn_test::KeptObjects kept_;
};

// However far the server's answers go, down to the smallest step, each upload comes to the end
// of its file: with whole chunks in three, with a kilobyte per answer in hundreds of chunks, each
// one a link more of the upload's promise chain.
TEST_F(ImAvatarE2eTest, AFileIsStoredRefreshedAndReportedOnceInWholeOrSmallSteps) {
  struct Case {
    const char* name;
    std::size_t size;
    unsigned int step;
    std::size_t chunks;
  };
  const Case cases[] = {
      {"whole chunks", 150000, 65536, 3},
      {"a kilobyte per answer", 300000, 1024, 293},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    zarn_test::ImCallbackRecorder& recorder = NewRecorder();
    ChunkLog& log = kept_.Make<ChunkLog>();
    AnswerChunks(c.step, &log);
    service().AnswerCmdid(kApp, kRefreshCmdid, FakeReply::Response(RetReply(0)));
    const std::string content = Content(c.size);
    im_->UploadImAvatarFile(WriteFile(content));
    ASSERT_TRUE(recorder.WaitFor("avatar"));
    ASSERT_TRUE(service().WaitIdle());

    const auto chunks = log.Events();
    ASSERT_EQ(chunks.size(), c.chunks);
    std::string received;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].startpos(), i * c.step);
      EXPECT_EQ(chunks[i].totallen(), c.size);
      EXPECT_EQ(chunks[i].filetype(), 1u);
      EXPECT_EQ(chunks[i].hash(), CalculateMd5String(content));
      EXPECT_EQ(chunks[i].data(), content.substr(chunks[i].startpos(), 65536));
      received += chunks[i].data().substr(0, c.step);
    }
    EXPECT_EQ(received, content);
    const auto refreshes = Refreshes();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].picurl(), kPicUrl);
    EXPECT_EQ(recorder.Events(), (std::vector<ImEvent>{{"avatar", 0, kPicUrl}}));
    im_->SetCallback(nullptr);
  }
}

TEST_F(ImAvatarE2eTest, EveryUploadThatCannotFinishEndsInOneErrorReport) {
  enum class Server { kWhole, kRepeats, kNoPosition, kRefusesSecond, kOneByte, kNoUrl, kEmpty };
  struct Case {
    const char* name;
    long size;  // -1: no file
    Server server;
    std::size_t chunks;
    std::size_t refreshes;
    ImEvent report;
  };
  const Case cases[] = {
      {"repeats one position", 100000, Server::kRepeats, 5, 0, {"avatar", -412, ""}},
      {"answers without a position", 100000, Server::kNoPosition, 4, 0, {"avatar", -412, ""}},
      {"refuses the second chunk", 100000, Server::kRefusesSecond, 2, 0, {"avatar", 5, ""}},
      // As many chunks as four steps of a kilobyte and the three resends need.
      {"takes one byte per answer", 4096, Server::kOneByte, 7, 0, {"avatar", -412, ""}},
      {"names no picture", 100000, Server::kNoUrl, 2, 0, {"avatar", -412, ""}},
      // An empty reply lacks the header every upload answer carries: unreadable, not stalled.
      {"answers with empty replies", 100000, Server::kEmpty, 1, 0, {"avatar", 1, ""}},
      {"missing file", -1, Server::kWhole, 0, 0, {"avatar", -9, ""}},
      {"empty file", 0, Server::kWhole, 1, 1, {"avatar", 0, kPicUrl}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    zarn_test::ImCallbackRecorder& recorder = NewRecorder();
    ChunkLog& chunks = kept_.Make<ChunkLog>();
    service().AnswerCmdid(kApp, kImUploadCmdid, [server = c.server, &chunks](const FakeRequest& r) {
      zarn::ImUploadFileRequest request;
      request.ParseFromString(r.body);
      const std::size_t sent = chunks.Add(request);
      const unsigned int next = request.startpos() + request.data().size();
      switch (server) {
        case Server::kRepeats:
          return FakeReply::Response(UploadReply(0, true, 65536));
        case Server::kNoPosition:
          return FakeReply::Response(UploadReply(0, false, 0));
        case Server::kRefusesSecond:
          return FakeReply::Response(UploadReply(sent == 2 ? 5 : 0, true, next));
        case Server::kNoUrl:
          return FakeReply::Response(UploadReply(0, true, next));
        case Server::kEmpty:
          return FakeReply::Response("");
        case Server::kOneByte: {
          const unsigned int one_more = request.startpos() + 1;
          return FakeReply::Response(
              UploadReply(0, true, one_more, one_more >= request.totallen() ? kPicUrl : ""));
        }
        case Server::kWhole:
          break;
      }
      return FakeReply::Response(
          UploadReply(0, true, next, next >= request.totallen() ? kPicUrl : ""));
    });
    service().AnswerCmdid(kApp, kRefreshCmdid, FakeReply::Response(RetReply(0)));
    const std::string path = c.size < 0 ? dir_.path() + "/missing.jpg" : WriteFile(Content(c.size));
    im_->UploadImAvatarFile(path);
    ASSERT_TRUE(recorder.WaitFor("avatar"));
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(chunks.Size(), c.chunks);
    EXPECT_EQ(Refreshes().size(), c.refreshes);
    EXPECT_EQ(recorder.Events(), std::vector<ImEvent>{c.report});
    im_->SetCallback(nullptr);
  }
}

TEST_F(ImAvatarE2eTest, ANewerNicknameChangeCancelsTheOlderWhichReportsNothing) {
  auto& oplogs = kept_.Make<zarn_test::EventLog<zarn::ImOplogRequest>>();
  service().AnswerCmdid(kApp, kImOplogCmdid, [&oplogs](const FakeRequest& r) {
    zarn::ImOplogRequest request;
    request.ParseFromString(r.body);
    return oplogs.Add(request) == 1 ? FakeReply::Response(RetReply(0)).Held()
                                    : FakeReply::Response(RetReply(7));
  });
  im_->UpdateImNickname("First");
  ASSERT_TRUE(service().WaitForRequests(kApp, 1));
  im_->UpdateImNickname("");
  ASSERT_TRUE(recorder_.WaitFor("nickname"));
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(recorder_.Events(), (std::vector<ImEvent>{{"nickname", 7, ""}}));
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  const std::vector<zarn::ImOplogRequest> sent = oplogs.Events();
  ASSERT_EQ(sent.size(), 2u);
  const char* names[] = {"First", ""};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].type(), 8u);
    zarn::ModNickNameOplog entry;
    ASSERT_TRUE(entry.ParseFromString(sent[i].buf()));
    EXPECT_EQ(entry.newnickname(), names[i]);
  }
}

// One application thread uploads again and again while another refreshes the avatar, so that
// uploads end as new uploads and refreshes come (under ThreadSanitizer: no upload's end touches
// what the next step writes). A refresh of the application's overtakes the one an upload's end
// makes, which then reports nothing; whatever is reported succeeded, and an upload alone at the
// end is reported.
TEST_F(ImAvatarE2eTest, UploadsEndingAsNewUploadsAndRefreshesComeReportOnlySuccess) {
  constexpr char kOwnUrl[] = "http://pic/own";
  AnswerChunks(65536, &kept_.Make<ChunkLog>());
  service().AnswerCmdid(kApp, kRefreshCmdid, FakeReply::Response(RetReply(0)));
  const std::string path = WriteFile(Content(3000));
  constexpr int kRounds = 60;
  std::thread uploads([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t heard = recorder_.Count("avatar");
      im_->UploadImAvatarFile(path);
      // Now and then the next upload comes as this one ends.
      if (round % 2 == 1) {
        service().WaitUntil([&] { return recorder_.Count("avatar") > heard; },
                            std::chrono::milliseconds(50));
      }
    }
  });
  // The refresh is an operation of the core object the facade works on.
  ZarnImAppInterface* core = GetImAppInterface(kApp);
  for (int round = 0; round < kRounds; ++round) {
    core->RefreshImAvatar(kOwnUrl);
    std::this_thread::yield();
  }
  DestroyImAppInterface(kApp);
  uploads.join();
  ASSERT_TRUE(service().WaitIdle());
  const std::size_t heard = recorder_.Count("avatar");
  im_->UploadImAvatarFile(path);
  const ImEvent stored{"avatar", 0, kPicUrl};
  ASSERT_TRUE(service().WaitUntil([&] {
    const std::vector<ImEvent> events = recorder_.Events();
    return std::find(events.begin() + heard, events.end(), stored) != events.end();
  }));
  ASSERT_TRUE(service().WaitIdle());
  for (const ImEvent& event : recorder_.Events()) {
    EXPECT_EQ(event.code, 0);
    EXPECT_TRUE(event.text == kPicUrl || event.text == kOwnUrl) << event.text;
  }
}

// An upload or refresh in flight when the object stops: nothing is reported, nothing more is
// sent, and the held request is cancelled.
TEST_F(ImAvatarE2eTest, UninitStopsAnUploadInFlight) {
  for (bool waits : {true, false}) {
    for (unsigned int held : {kImUploadCmdid, kRefreshCmdid}) {
      SCOPED_TRACE(::testing::Message() << "waits " << waits << " held " << held);
      service().Reset();
      service().SetTeardownWaits(waits);
      im_->Init(dir_.path());
      zarn_test::ImCallbackRecorder& recorder = NewRecorder();
      service().AnswerCmdid(kApp, kImUploadCmdid, [held](const FakeRequest& r) {
        zarn::ImUploadFileRequest request;
        request.ParseFromString(r.body);
        const unsigned int next = request.startpos() + request.data().size();
        const FakeReply reply = FakeReply::Response(
            UploadReply(0, true, next, next >= request.totallen() ? kPicUrl : ""));
        return held == kImUploadCmdid && request.startpos() > 0 ? reply.Held() : reply;
      });
      service().AnswerCmdid(kApp, kRefreshCmdid, FakeReply::Response(RetReply(0)).Held());
      im_->UploadImAvatarFile(WriteFile(Content(100000)));
      const std::size_t sent = held == kImUploadCmdid ? 2 : 3;
      ASSERT_TRUE(service().WaitForRequests(kApp, sent));
      im_->Uninit();
      service().ReleaseAllHeld();
      ASSERT_TRUE(service().WaitIdle());
      EXPECT_TRUE(recorder.Events().empty());
      EXPECT_EQ(service().Requests(kApp).size(), sent);
    }
  }
}

// A second upload while the first one's chunk is never answered, then the object stops and is
// released: the first upload goes too (the leak check of the sanitizer build sees one that
// stays), and neither reports.
TEST_F(ImAvatarE2eTest, UninitStopsAnUploadThatANewerOneSuperseded) {
  service().AnswerCmdid(kApp, kImUploadCmdid, FakeReply::Response(UploadReply(0, true, 0)).Held());
  im_->UploadImAvatarFile(WriteFile(Content(3000)));
  ASSERT_TRUE(service().WaitForRequests(kApp, 1));
  im_->UploadImAvatarFile(WriteFile(Content(2000)));
  ASSERT_TRUE(service().WaitForRequests(kApp, 2));
  im_->Uninit();
  DestroyZarnImInterface(im_);
  im_ = nullptr;
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_EQ(service().Requests(kApp).size(), 2u);
}

// A stop that begins while a stored upload hands its URL to the refresh: the upload was accepted,
// so it ends with the stop, silently, and never reports that the object is not started. The
// upload's end is held in its first line until the stop has begun on another thread.
TEST_F(ImAvatarE2eTest, AStopDuringAStoredUploadsRefreshReportsNothing) {
  AnswerChunks(1 << 20, &kept_.Make<ChunkLog>());
  service().AnswerCmdid(kApp, kRefreshCmdid, FakeReply::Response(RetReply(0)));
  const zarn_test::CaptureAppender capture(0);
  zarn_test::LogLineHold hold("onAvatarUpdate");
  im_->UploadImAvatarFile(WriteFile(Content(3000)));
  ASSERT_TRUE(hold.WaitHeld());
  std::thread stop([this] { im_->Uninit(); });
  // The stop has begun once the object no longer counts as started; it then waits for the
  // upload's end, which holds a pass of the start.
  ZarnImAppInterface* core = GetImAppInterface(kApp);
  const auto bound = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
  while (core->AppAccount() != nullptr && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_EQ(core->AppAccount(), nullptr);
  DestroyImAppInterface(kApp);
  hold.Open();
  stop.join();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_TRUE(recorder_.Events().empty()) << ::testing::PrintToString(recorder_.Events());
  EXPECT_TRUE(Refreshes().empty());
}

}  // namespace

// A child of fork() of a process whose device half and an IM id are started: the child has the
// parent's state but none of its threads, so its calls end at once and its `Uninit` returns; the
// parent goes on as before.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;

constexpr char kAppId[] = "app-fork";
constexpr char kEchoCgi[] = "/device/echo";

// What the child found, as its exit code.
enum ChildExit { kChildOk = 0, kChildSent = 2, kChildInited = 3 };

class ImLoginRecorder : public ZarnImAppCallback, public zarn_test::EventLog<int> {
 public:
  void OnImLoginComplete(int error) override { Add(error); }
};

ZarnDevRequest EchoRequest() {
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_body("ping");
  return request;
}

// Every call of the child, then its exit; nothing here may wait for the parent's threads.
[[noreturn]] void RunChild(ZarnDevInterface* dev, ZarnImAppInterface* im,
                           const ZarnDevInitParameter& param, const std::string& dir) {
  int code = kChildOk;
  if (dev->SendDevRequest(EchoRequest()) != 0) code = kChildSent;
  dev->StartDevLogin();
  dev->SetProxyInfo("proxy");
  dev->Logout();
  dev->Cancel(ZarnDevCancelType_All);
  im->StartImLogin();
  im->Cancel(IM_CANCEL_TYPE_ALL);
  dev->Uninit();
  im->Uninit();
  // A new start of the parent's state does not take.
  dev->Init(param);
  im->Init(dir);
  if (dev->SendDevRequest(EchoRequest()) != 0) code = kChildSent;
  if (im->AppAccount() != nullptr) code = kChildInited;
  dev->Uninit();
  im->Uninit();
  DestroyZarnDevInterface(dev);
  DestroyImAppInterface(kAppId);
  _exit(code);
}

TEST(ZarnForkChildTest, TheChildsCallsEndAtOnceAndTheParentGoesOn) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  service.AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  service.AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo:" + request.body);
  });
  service.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-fork")));
  service.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Fork")));
  const zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  zarn_test::DevCallbackRecorder dev_recorder;
  ImLoginRecorder im_recorder;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&dev_recorder);
  dev->Init(param);
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  im->Init(dir.path());
  im->SetCallback(&im_recorder);
  dev->StartDevLogin();
  ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kLogin));
  ASSERT_TRUE(service.WaitIdle());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) RunChild(dev, im, param, dir.path());

  int status = 0;
  const bool ended = service.WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                       std::chrono::seconds(30));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);

  // The parent's halves are untouched.
  const unsigned int taskid = dev->SendDevRequest(EchoRequest());
  EXPECT_NE(taskid, 0u);
  ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kResponse));
  EXPECT_EQ(dev_recorder.Events(DevEvent::Kind::kResponse)[0].body, "echo:ping");
  im->StartImLogin();
  ASSERT_TRUE(im_recorder.WaitForSize(1));
  EXPECT_EQ(im_recorder.Events(), std::vector<int>{0});
  im->Uninit();
  DestroyImAppInterface(kAppId);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

}  // namespace

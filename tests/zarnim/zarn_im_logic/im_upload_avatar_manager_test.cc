#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/zarn_work_gate.h"
#include "qorv/file_util.h"
#include "tests/support/im_replies.h"
#include "tests/support/im_request_fixture.h"
#include "zarn_im.pb.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/cancel_exception.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;

using zarn_test::kImUploadCmdid;

// How one upload's promise ended: resolved with its code, or rejected because it was stopped.
struct Ending {
  std::atomic<int> resolved{0};
  std::atomic<int> stopped{0};
};

class ImUploadAvatarManagerTest : public zarn_test::ImUnitTest {
 protected:
  std::string WriteFile(const std::string& name, std::size_t size) {
    const std::string path = dir_.file(name);
    const std::string bytes(size, 'p');
    EXPECT_TRUE(qorv::saveBufferToFile(path, bytes.data(), bytes.size()));
    return path;
  }

  std::shared_ptr<Ending> Start(const std::string& path) {
    auto ending = std::make_shared<Ending>();
    manager_.startUpload(path, &network_, &account_, gate_)
        .then([ending](int, const std::string&) { ++ending->resolved; })
        .fail([ending](const qorv::cancel_exception&) { ++ending->stopped; });
    return ending;
  }

  std::shared_ptr<ZarnWorkGate> gate_ = std::make_shared<ZarnWorkGate>();
  ImUploadAvatarManager manager_{kAppId};
};

// An upload whose chunk is never answered, superseded by a second one: a stop ends both, or the
// first one's chunk and step would hold each other for good.
TEST_F(ImUploadAvatarManagerTest, StopEndsEveryUploadNotOnlyTheLatest) {
  service().AnswerCmdid(kAppId, kImUploadCmdid, FakeReply::Response("").Held());
  const std::shared_ptr<Ending> first = Start(WriteFile("first.jpg", 3000));
  ASSERT_TRUE(service().WaitForRequests(kAppId, 1));
  const std::shared_ptr<Ending> second = Start(WriteFile("second.jpg", 2000));
  ASSERT_TRUE(service().WaitForRequests(kAppId, 2));

  manager_.stopUpload();
  ASSERT_TRUE(service().WaitUntil([&] { return first->stopped + second->stopped == 2; }));
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 2u);
  service().ReleaseAllHeld();
  Settle();
  EXPECT_EQ(first->resolved + second->resolved, 0);
  EXPECT_EQ(service().Requests(kAppId).size(), 2u);
}

// Each upload lets go of what it holds once it has ended, also where a chunk's reply runs on the
// request looper before the step that sent the chunk has returned, as the early replies let it:
// a chunk kept for a stop after its reply ran would hold the reply's step, and the upload with
// its gate, until the stop. Rounds of uploads of one chunk and of two.
TEST_F(ImUploadAvatarManagerTest, AnEndedUploadLetsGoOfItsState) {
  service().AnswerCmdid(kAppId, kImUploadCmdid, [](const FakeRequest& r) {
    zarn::ImUploadFileRequest request;
    request.ParseFromString(r.body);
    const unsigned int next = request.startpos() + request.data().size();
    zarn::ImUploadFileResponse response;
    response.mutable_baseresponse()->set_ret(0);
    response.set_startpos(next);
    if (next >= request.totallen()) response.set_picurl("http://pic/stored");
    return FakeReply::Response(response.SerializeAsString()).Early();
  });
  const std::string files[] = {WriteFile("one.jpg", 3000), WriteFile("two.jpg", 70000)};
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::shared_ptr<Ending> ending = Start(files[round % 2]);
    ASSERT_TRUE(service().WaitUntil([&] { return ending->resolved + ending->stopped == 1; }));
    Settle();
    ASSERT_EQ(ending->resolved, 1) << "round " << round;
    ASSERT_EQ(gate_.use_count(), 1) << "round " << round;
  }
}

}  // namespace

#ifndef FUZZ_SUPPORT_IM_PAGE_HARNESS_H_
#define FUZZ_SUPPORT_IM_PAGE_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarnim/zarn_im_logic/im_init_handler.h"
#include "zarnim/zarn_im_logic/im_run_context.h"
#include "zarnim/zarn_im_logic/im_sync_handler.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
#include "zarnim/zarn_im_transport/im_account.h"
#include "zarnim/zarn_im_transport/im_network.h"

namespace zarn_fuzz {

// The friend request an independent reading of a verification message's XML finds: one from a
// "msg" root with a sender and a ticket, its fields the attributes (missing ones "" and 0).
std::optional<zarnim::VerifyUserRequestData> ReadVerifyXml(const std::string& xml);

// The init and sync handlers of one application id over its account, contact manager and a
// private "main.sqlite", with an independent reading of the pages they are given: `Begin` resets
// the database to two known contacts, `Expect` reads one command of a page as the messages
// define it, `Check` compares the database, the account, the reports and the raw messages with
// that reading. Made once per process (`Instance`) and never destroyed; one input at a time.
class ImPageHarness {
 public:
  static ImPageHarness& Instance();

  void Begin();
  // `sync`: the command comes in a sync page (added messages count), else in an init page.
  void Expect(const ImApiCmdItem& item, bool sync);
  void Check();

  IMInitHandler& init_handler() { return *init_handler_; }
  IMSyncHandler& sync_handler() { return *sync_handler_; }

  ImPageHarness(const ImPageHarness&) = delete;
  ImPageHarness& operator=(const ImPageHarness&) = delete;

 private:
  // Counts what the sync handler hands upwards.
  class Receiver : public ImSyncReceiver {
   public:
    void onReceiveImMessage(unsigned int, const std::string&) override { ++raw; }
    void onReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) override { ++parsed; }
    int raw = 0;
    int parsed = 0;
  };

  // A contact report: type, IM id, the contact as reported.
  using Report = std::tuple<int, std::string, std::string>;

  ImPageHarness();

  ImAccount account_;
  ImNetwork network_;
  const std::string db_path_;
  Receiver receiver_;
  std::mutex mutex_;  // guards reports_ and verify_reports_, which any thread may append to
  std::vector<Report> reports_;
  std::vector<std::string> verify_reports_;
  std::unique_ptr<ZarnImContact> contact_;
  ImRunContext context_;
  std::unique_ptr<IMInitHandler> init_handler_;
  std::unique_ptr<IMSyncHandler> sync_handler_;

  // What the page should leave.
  std::map<std::string, zarnim::Contact> contacts_;
  std::map<std::string, std::string> verifies_;
  std::map<std::string, std::string> profile_;
  std::vector<Report> expected_reports_;
  std::vector<std::string> expected_verify_reports_;
  int raw_ = 0;
  int parsed_ = 0;
};

// The whole input of a page target: `data` read as a `Page` (an init or a sync reply's page) and
// run through its handler against the independent reading. An input that is no page is skipped:
// an unreadable reply never reaches the handler (fuzz_im_responses covers it).
template <typename Page>
void RunPage(const std::uint8_t* data, std::size_t size) {
  Page page;
  if (!page.ParseFromArray(data, static_cast<int>(size))) return;
  constexpr bool kSync = std::is_same_v<Page, ImApiSyncResponse>;
  ImPageHarness& harness = ImPageHarness::Instance();
  harness.Begin();
  for (const ImApiCmdItem& item : page.cmdlist()) harness.Expect(item, kSync);
  bool going = false;
  if constexpr (kSync) {
    going = harness.sync_handler().handleCmdList(page.cmdlist());
  } else {
    going = harness.init_handler().handleContactCmdList(page.cmdlist());
  }
  ZARN_FUZZ_CHECK(going, "the handler stopped");
  harness.Check();
}

}  // namespace zarn_fuzz

#endif  // FUZZ_SUPPORT_IM_PAGE_HARNESS_H_

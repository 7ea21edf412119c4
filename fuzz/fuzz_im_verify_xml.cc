// The friend-verification XML of an added message (type 13) in a sync page, through the sync
// handler's command path to the contact manager and a private "main.sqlite": the raw message is
// handed upwards once, and a request is stored and reported once exactly when an independent
// reading of the XML finds one (a "msg" root with a sender and a ticket), its fields the
// attributes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/im_page_harness.h"
#include "fuzz/support/zarn_fuzz.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"

std::vector<std::string> zarn_fuzz::Seeds() {
  return {
      "",
      "<msg fromusername=\"im-a\" ticket=\"t-1\" opcode=\"2\" scene=\"30\" fromnickname=\"A\" "
      "smallheadimgurl=\"s\" bigheadimgurl=\"b\" content=\"hello\"/>",
      "<msg fromusername=\"im-b\" ticket=\"t-2\"></msg>",
      "<msg fromusername=\"im-c\" ticket=\"t-3\" opcode=\" -7x\" scene=\"99999999999\"/>",
      "<msg fromusername=\"im-d\"/>",
      "<msg ticket=\"t-4\"/>",
      "<other fromusername=\"im-e\" ticket=\"t-5\"/>",
      "<msg fromusername=\"&lt;&amp;&#x41;\" ticket=\"t&#0;\"",
      "<?xml version=\"1.0\"?><!-- c --><msg fromusername=\"im-f\" ticket=\"t-6\"/><msg/>",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn::AddMsgCmd command;
  command.set_msgtype(13);
  command.set_fromusername("system");
  command.set_content(zarn_fuzz::Bytes(data, size));
  ImApiSyncResponse page;
  ImApiCmdItem* item = page.add_cmdlist();
  item->set_cmdid(1);
  item->set_cmdbuf(command.SerializeAsString());

  zarn_fuzz::ImPageHarness& harness = zarn_fuzz::ImPageHarness::Instance();
  harness.Begin();
  harness.Expect(*item, /*sync=*/true);
  ZARN_FUZZ_CHECK(harness.sync_handler().handleCmdList(page.cmdlist()), "the handler stopped");
  harness.Check();
  return 0;
}

// A page of the incremental sync through the sync handler to the contact manager, a private
// "main.sqlite" and the account: contacts, friend requests, the profile, the reports and the
// messages handed upwards are exactly what an independent reading of the page says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/im_page_harness.h"
#include "fuzz/support/zarn_fuzz.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"

namespace {

void Add(ImApiSyncResponse* page, int cmdid, const std::string& body) {
  ImApiCmdItem* item = page->add_cmdlist();
  item->set_cmdid(cmdid);
  item->set_cmdbuf(body);
}

std::string Message(unsigned int type, const std::string& from, const std::string& content) {
  zarn::AddMsgCmd command;
  command.set_msgtype(type);
  command.set_fromusername(from);
  command.set_content(content);
  return command.SerializeAsString();
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  ImApiSyncResponse page;
  zarn::ImModContact added;
  added.set_zarnimid("im-c");
  added.set_nickname("Carol");
  added.set_source(30);
  Add(&page, 2, added.SerializeAsString());
  zarn::ImDelContactCmd deleted;
  deleted.set_zarnimid("im-a");
  Add(&page, 4, deleted.SerializeAsString());
  zarn::ImModUserInfo profile;
  profile.set_smallheadimgurl("s");
  Add(&page, 3, profile.SerializeAsString());
  Add(&page, 1, Message(1, "im-b", "hello"));
  Add(&page, 1, Message(10003, "im-b", std::string("\0iot", 4)));
  Add(&page, 1,
      Message(13, "system",
              "<msg fromusername=\"im-d\" ticket=\"t-1\" opcode=\"2\" scene=\"30\" "
              "fromnickname=\"D\" content=\"hi\"/>"));
  Add(&page, 1, Message(13, "system", "<msg fromusername=\"im-d\" ticket=\"t-2\"/>"));
  Add(&page, 1, Message(99, "im-b", ""));
  Add(&page, 1, "\xff\xff");
  Add(&page, 5, "unknown");
  ImApiSyncResponse repeated;
  Add(&repeated, 2, added.SerializeAsString());
  added.set_nickname("Caroline");
  Add(&repeated, 2, added.SerializeAsString());
  deleted.set_zarnimid("im-c");
  Add(&repeated, 4, deleted.SerializeAsString());
  Add(&repeated, 4, deleted.SerializeAsString());
  return {page.SerializeAsString(), repeated.SerializeAsString(), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::RunPage<ImApiSyncResponse>(data, size);
  return 0;
}

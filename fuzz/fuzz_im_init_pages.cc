// A page of the initial contact download (the init reply's commands) through the init handler
// to the contact manager, a private "main.sqlite" and the account: the database, the profile
// and the contact reports hold exactly what an independent reading of the page says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/im_page_harness.h"
#include "fuzz/support/zarn_fuzz.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"

namespace {

void Add(ImApiInitResponse* page, int cmdid, const google::protobuf::MessageLite& command) {
  ImApiCmdItem* item = page->add_cmdlist();
  item->set_cmdid(cmdid);
  item->set_cmdbuf(command.SerializeAsString());
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  ImApiInitResponse page;
  zarn::ImModContact added;
  added.set_zarnimid("im-c");
  added.set_nickname("Carol");
  added.set_type(3);
  added.set_remark(std::string("a\0b", 3));
  added.set_sex(1);
  Add(&page, 2, added);
  zarn::ImModContact changed;
  changed.set_zarnimid("im-a");
  changed.set_bigheadimg("big");
  Add(&page, 2, changed);
  zarn::ImModContact self;
  self.set_zarnimid("im-self");
  Add(&page, 2, self);
  Add(&page, 2, zarn::ImModContact());
  zarn::ImDelContactCmd deleted;
  deleted.set_zarnimid("im-b");
  Add(&page, 4, deleted);
  deleted.set_zarnimid("im-nobody");
  Add(&page, 4, deleted);
  zarn::ImModUserInfo profile;
  profile.set_uin(7);
  profile.set_nickname("me");
  profile.set_bigheadimgurl("b");
  Add(&page, 3, profile);
  page.add_cmdlist()->set_cmdid(0);
  ImApiInitResponse junk;
  ImApiCmdItem* item = junk.add_cmdlist();
  item->set_cmdid(2);
  item->set_cmdbuf("\xff\xff\xff");
  item = junk.add_cmdlist();
  item->set_cmdid(1);
  item->set_cmdbuf("x");
  return {page.SerializeAsString(), junk.SerializeAsString(), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::RunPage<ImApiInitResponse>(data, size);
  return 0;
}

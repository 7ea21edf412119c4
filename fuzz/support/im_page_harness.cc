#include "fuzz/support/im_page_harness.h"

#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/zarn_work_gate.h"
#include "fuzz/support/zarn_fuzz.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/singleton.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace zarn_fuzz {
namespace {

// The report types of contact changes.
constexpr int kAdded = 1;
constexpr int kChanged = 2;
constexpr int kDeleted = 3;

constexpr char kAppId[] = "app-im-pages";
constexpr char kSelf[] = "im-self";
const char* const kProfileKeys[] = {kImKeyZarnImNickname, kImKeyZarnImSmallAvatar,
                                    kImKeyZarnImBigAvatar};

ZarnImdbManager* Db() { return qorv::singleton<ZarnImdbManager>::instance(); }

std::string Attribute(const tinyxml2::XMLElement* root, const char* name) {
  const char* value = root->Attribute(name);
  return value != nullptr ? value : "";
}

unsigned int Number(const tinyxml2::XMLElement* root, const char* name) {
  const char* value = root->Attribute(name);
  return value != nullptr ? static_cast<unsigned int>(std::strtol(value, nullptr, 10)) : 0;
}

// Copies a varint from `in` at `*at` to `out`; false when it runs past the end.
bool CopyVarint(const std::string& in, std::size_t* at, std::string* out, std::uint64_t* value) {
  *value = 0;
  for (int shift = 0; *at < in.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[(*at)++]);
    out->push_back(static_cast<char>(byte));
    *value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The contact a command describes, by the messages' rule that field N of the command is field
// N + 1 of the record: the command's own encoding with every field number raised by one, so
// only the fields it carries.
zarnim::Contact ContactOf(zarn::ImModContact command) {
  command.mutable_unknown_fields()->clear();  // no part of the contact
  const std::string in = command.SerializeAsString();
  std::string out;
  for (std::size_t at = 0; at < in.size();) {
    std::string tag;
    std::uint64_t key = 0;
    ZARN_FUZZ_CHECK(CopyVarint(in, &at, &tag, &key), "a tag runs past the end");
    const std::uint64_t number = key >> 3;
    const int wire_type = static_cast<int>(key & 7);
    ZARN_FUZZ_CHECK(wire_type == 0 || wire_type == 2, "a wire type the command does not use");
    std::string value;
    std::uint64_t length = 0;
    ZARN_FUZZ_CHECK(CopyVarint(in, &at, &value, &length), "a value runs past the end");
    if (wire_type == 2) {
      ZARN_FUZZ_CHECK(length <= in.size() - at, "a text runs past the end");
      value.append(in, at, length);
      at += length;
    }
    ZARN_FUZZ_CHECK(number >= 1 && number <= 13, "a field the command does not declare");
    out.push_back(static_cast<char>(((number + 1) << 3) | wire_type));
    out += value;
  }
  zarnim::Contact contact;
  ZARN_FUZZ_CHECK(contact.ParsePartialFromString(out), "the mapped command does not parse");
  return contact;
}

// A contact as the database gives it back: every field present, the row id aside.
std::string AsStored(const zarnim::Contact& contact) {
  zarnim::Contact all;
  all.set_zarnimid("");
  all.set_nickname("");
  all.set_type(0);
  all.set_remark("");
  all.set_bigheadimg("");
  all.set_smallheadimg("");
  all.set_source(0);
  all.set_nicknamepyinit("");
  all.set_nicknamequanpin("");
  all.set_remarkpyinit("");
  all.set_remarkquanpin("");
  all.set_antispamticket("");
  all.set_sex(0);
  all.MergeFrom(contact);
  all.clear_contactid();
  return all.SerializePartialAsString();
}

zarnim::Contact Known(const std::string& id) {
  zarn::ImModContact command;
  command.set_zarnimid(id);
  command.set_nickname("nick of " + id);
  command.set_remark("alias of " + id);
  command.set_type(1);
  command.set_sex(2);
  return ContactOf(command);
}

}  // namespace

std::optional<zarnim::VerifyUserRequestData> ReadVerifyXml(const std::string& xml) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  if (root == nullptr || std::string(root->Name()) != "msg") return std::nullopt;
  zarnim::VerifyUserRequestData request;
  request.set_zarnimid(Attribute(root, "fromusername"));
  request.set_verifyuserticket(Attribute(root, "ticket"));
  if (request.zarnimid().empty() || request.verifyuserticket().empty()) return std::nullopt;
  request.set_nickname(Attribute(root, "fromnickname"));
  request.set_smallheadimgurl(Attribute(root, "smallheadimgurl"));
  request.set_bigheadimgurl(Attribute(root, "bigheadimgurl"));
  request.set_content(Attribute(root, "content"));
  request.set_opcode(Number(root, "opcode"));
  request.set_scene(Number(root, "scene"));
  return request;
}

ImPageHarness& ImPageHarness::Instance() {
  static ImPageHarness* const harness = new ImPageHarness;
  return *harness;
}

ImPageHarness::ImPageHarness()
    : account_(ScratchDir() + "/im_account.ini"),
      network_(kAppId),
      db_path_(ScratchDir() + "/main.sqlite") {
  ZARN_FUZZ_CHECK(Db()->initDb(db_path_), "database not opened");
  {
    ImAccount::Commiter commiter(&account_);
    account_.Set(kImKeyZarnImId, kSelf);
  }
  ZarnImContact::Reports reports;
  reports.contact_update = [this](const ZarnImContact::ContactReport* page, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      reports_.emplace_back(page[i].type, page[i].zarnimid, page[i].contact);
    }
  };
  reports.contact_verify_request_update = [this](const std::string&, const std::string& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    verify_reports_.push_back(r);
  };
  contact_ = std::make_unique<ZarnImContact>(&network_, &account_, db_path_, reports);
  context_.appid = kAppId;
  context_.account = &account_;
  context_.contact = contact_.get();
  context_.receiver = &receiver_;
  context_.gate = std::make_shared<ZarnWorkGate>();
  init_handler_ = std::make_unique<IMInitHandler>(context_);
  sync_handler_ = std::make_unique<IMSyncHandler>(context_);
  init_handler_->setAppid(kAppId);
  sync_handler_->setAppid(kAppId);
}

void ImPageHarness::Begin() {
  ZARN_FUZZ_CHECK(Db()->deleteAllContacts(db_path_), "contacts not cleared");
  ZARN_FUZZ_CHECK(Db()->deleteAllVerifyContacts(db_path_), "requests not cleared");
  contacts_.clear();
  for (const char* id : {"im-a", "im-b"}) {
    contacts_[id] = Known(id);
    ZARN_FUZZ_CHECK(Db()->addContactToDB(db_path_, contacts_[id]), "known contact not stored");
  }
  {
    ImAccount::Commiter commiter(&account_);
    for (const char* key : kProfileKeys) {
      account_.Set(key, std::string("before ") + key);
      profile_[key] = account_.Get(key);
    }
  }
  verifies_.clear();
  expected_reports_.clear();
  expected_verify_reports_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    verify_reports_.clear();
  }
  receiver_ = Receiver();
  raw_ = parsed_ = 0;
}

void ImPageHarness::Expect(const ImApiCmdItem& item, bool sync) {
  const std::string& body = item.cmdbuf();
  switch (item.cmdid()) {
    case 2: {
      zarn::ImModContact command;
      if (!command.ParseFromString(body) || command.zarnimid().empty()) return;
      const std::string id = command.zarnimid();
      if (id == kSelf) return;  // the user's own entry is no contact
      const zarnim::Contact contact = ContactOf(command);
      expected_reports_.emplace_back(contacts_.count(id) != 0 ? kChanged : kAdded, id,
                                     contact.SerializePartialAsString());
      contacts_[id] = contact;
      return;
    }
    case 3: {
      zarn::ImModUserInfo info;
      if (!info.ParseFromString(body)) return;
      profile_[kImKeyZarnImNickname] = info.nickname();
      profile_[kImKeyZarnImSmallAvatar] = info.smallheadimgurl();
      profile_[kImKeyZarnImBigAvatar] = info.bigheadimgurl();
      return;
    }
    case 4: {
      zarn::ImDelContactCmd command;
      if (!command.ParseFromString(body) || contacts_.erase(command.zarnimid()) == 0) return;
      expected_reports_.emplace_back(kDeleted, command.zarnimid(),
                                     zarnim::Contact().SerializePartialAsString());
      return;
    }
    case 1: {
      if (!sync) return;
      ++raw_;
      zarn::AddMsgCmd command;
      if (!command.ParseFromString(body)) return;
      switch (command.msgtype()) {
        case 1:
        case 2:
        case 7:
        case 10002:
        case 10003:
        case 10005:
          ++parsed_;
          return;
        case 13:
          if (const auto request = ReadVerifyXml(command.content())) {
            const std::string stored = request->SerializePartialAsString();
            verifies_[request->zarnimid()] = stored;
            expected_verify_reports_.push_back(stored);
          }
          return;
        default:
          return;
      }
    }
    default:
      return;
  }
}

void ImPageHarness::Check() {
  std::vector<zarnim::Contact> stored;
  ZARN_FUZZ_CHECK(Db()->getAllContacts(db_path_, stored, 100000), "contacts not read");
  ZARN_FUZZ_CHECK(stored.size() == contacts_.size(),
                  std::to_string(stored.size()) + " contacts stored, " +
                      std::to_string(contacts_.size()) + " expected");
  for (const zarnim::Contact& contact : stored) {
    const auto it = contacts_.find(contact.zarnimid());
    ZARN_FUZZ_CHECK(it != contacts_.end(), "a contact no command left: " + contact.zarnimid());
    ZARN_FUZZ_CHECK(AsStored(contact) == AsStored(it->second), "contact " + contact.zarnimid());
  }

  std::vector<std::string> requests;
  ZARN_FUZZ_CHECK(Db()->getAllVerifyContacts(db_path_, requests, 100000), "requests not read");
  std::map<std::string, std::string> by_id;
  for (const std::string& request : requests) {
    zarnim::VerifyUserRequestData parsed;
    ZARN_FUZZ_CHECK(parsed.ParsePartialFromString(request), "a stored request does not parse");
    by_id[parsed.zarnimid()] = request;
  }
  ZARN_FUZZ_CHECK(requests.size() == by_id.size() && by_id == verifies_, "friend requests");

  for (const auto& [key, value] : profile_) {
    ZARN_FUZZ_CHECK(account_.Get(key) == value, "profile " + key);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ZARN_FUZZ_CHECK(reports_ == expected_reports_,
                    std::to_string(reports_.size()) + " contact reports, " +
                        std::to_string(expected_reports_.size()) + " expected");
    ZARN_FUZZ_CHECK(verify_reports_ == expected_verify_reports_, "friend request reports");
  }
  ZARN_FUZZ_CHECK(receiver_.raw == raw_ && receiver_.parsed == parsed_,
                  "raw " + std::to_string(receiver_.raw) + " of " + std::to_string(raw_) +
                      ", parsed " + std::to_string(receiver_.parsed) + " of " +
                      std::to_string(parsed_));
}

}  // namespace zarn_fuzz

// A "main.sqlite" of any content (the seeds are valid files of small pages, which the fuzzer
// damages) opened for an application id: opening succeeds; a file set aside keeps its bytes and
// a level 4 line names it; afterwards every operation of the contact database works, on the old
// file's rows or on a fresh file.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/file_util.h"
#include "tests/support/temp_dir.h"
#include "zarn_im_entity.pb.h"
#include "zarndev/qorv/singleton.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

namespace fs = std::filesystem;

ZarnImdbManager* Db() { return qorv::singleton<ZarnImdbManager>::instance(); }

std::string Dir() { return zarn_fuzz::ScratchDir() + "/db"; }

// A valid file of `contacts` contacts and as many friend requests, made by the manager itself,
// then rewritten with small pages, so that a few kilobytes hold several of them.
std::string ValidFile(int contacts) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  const std::string path = Dir() + "/main.sqlite";
  ZARN_FUZZ_CHECK(Db()->initDb(path), "the new file was refused");
  for (int i = 0; i < contacts; ++i) {
    zarnim::Contact contact;
    contact.set_zarnimid("im-" + std::to_string(i));
    contact.set_nickname(std::string(40 + i, 'n'));
    ZARN_FUZZ_CHECK(Db()->addContactToDB(path, contact), "contact not stored");
    ZARN_FUZZ_CHECK(Db()->addVerifyContactItemToDB(path, contact.zarnimid(), "request"),
                    "request not stored");
  }
  ZARN_FUZZ_CHECK(Db()->unInitDb(path), "not closed");
  sqlite3* db = nullptr;
  ZARN_FUZZ_CHECK(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "not reopened");
  ZARN_FUZZ_CHECK(
      sqlite3_exec(db, "PRAGMA page_size = 512; VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK,
      "not rewritten");
  sqlite3_close(db);
  return zarn_test::ReadFile(path);
}

std::vector<std::string> AsideFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("main.sqlite.unreadable-", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {ValidFile(0), ValidFile(3), ValidFile(12), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  const std::string path = Dir() + "/main.sqlite";
  ZARN_FUZZ_CHECK(qorv::saveBufferToFile(path, reinterpret_cast<const char*>(data), size),
                  "cannot write the input");
  zarn_fuzz::TakeLogLines();

  const bool opened = Db()->initDb(path);
  const std::vector<zarn_fuzz::LoggedLine> lines = zarn_fuzz::TakeLogLines();
  std::string failures;
  for (const zarn_fuzz::LoggedLine& line : lines) {
    if (line.level >= 4) failures += "\n  " + line.text;
  }
  ZARN_FUZZ_CHECK(opened, "the id has no database:" + failures);
  const std::vector<std::string> aside = AsideFiles();
  ZARN_FUZZ_CHECK(aside.size() <= 1, "more than one file set aside");
  bool told = false;
  for (const zarn_fuzz::LoggedLine& line : lines) {
    told |= line.level == 4 && !aside.empty() &&
            line.text.find(path + " is unreadable") != std::string::npos &&
            line.text.find("kept as " + aside[0]) != std::string::npos;
  }
  std::vector<zarnim::Contact> contacts;
  std::vector<std::string> requests;
  ZARN_FUZZ_CHECK(Db()->getAllContacts(path, contacts, 100000), "contacts not read");
  ZARN_FUZZ_CHECK(Db()->getAllVerifyContacts(path, requests, 100000), "requests not read");
  if (!aside.empty()) {
    ZARN_FUZZ_CHECK(zarn_test::ReadFile(aside[0]) == zarn_fuzz::Bytes(data, size),
                    "the file set aside lost bytes");
    ZARN_FUZZ_CHECK(told, "no level 4 line names the file set aside");
    ZARN_FUZZ_CHECK(contacts.empty() && requests.empty(), "the fresh file is not empty");
  }

  // Writes and reads of every kind work on whatever was opened.
  zarnim::Contact contact;
  contact.set_zarnimid("fuzz-new");
  contact.set_nickname("new");
  ZARN_FUZZ_CHECK(Db()->deleteContactByZarnimId(path, "fuzz-new"), "delete failed");
  ZARN_FUZZ_CHECK(Db()->addContactToDB(path, contact), "add failed");
  zarnim::Contact read;
  ZARN_FUZZ_CHECK(Db()->getContactByZarnimId(path, "fuzz-new", read) && read.nickname() == "new",
                  "the new contact is not read back");
  ZARN_FUZZ_CHECK(Db()->putVerifyContactItemToDB(path, "fuzz-new", "request"), "put failed");
  ZARN_FUZZ_CHECK(Db()->deleteAllContacts(path) && Db()->deleteAllVerifyContacts(path),
                  "clearing failed");
  ZARN_FUZZ_CHECK(Db()->unInitDb(path), "not closed");
  return 0;
}

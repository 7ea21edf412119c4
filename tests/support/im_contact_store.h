#ifndef TESTS_SUPPORT_IM_CONTACT_STORE_H_
#define TESTS_SUPPORT_IM_CONTACT_STORE_H_

#include <string>

#include "qorv/base64.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_secrets.h"
#include "zarn_im_entity.pb.h"

namespace zarn_test {

// Writes a contact and a friend request into an IM "main.sqlite" as the download and the syncs
// would have stored them, beside the code under test. Tests linking it add SQLite::SQLite3 and
// the IM wire messages. One thread.

inline void InsertContact(RawSqlite& db, const std::string& id) {
  db.Query(
      "INSERT INTO ContactDB (zarnimid, nickname, type, remark, remarkpyinit, remarkquanpin, "
      "bigheadimg, smallheadimg, source, nicknamepyinit, nicknamequanpin, antispamticket, sex, "
      "ext1, ext2) VALUES (?1, ?2, 1, '', '', '', '', '', 0, '', '', '', 0, '', '')",
      {id, "nick-" + id});
}

inline void InsertVerifyRequest(RawSqlite& db, const std::string& id) {
  zarnim::VerifyUserRequestData request;
  request.set_zarnimid(id);
  request.set_verifyuserticket(std::string(kImVerifyTicket) + "-" + id);
  db.Query(
      "INSERT INTO verfiycontactInfoDB (zarnimid, content, ext1, ext2) VALUES (?1, ?2, '', '')",
      {id, qorv::base64_encode(request.SerializeAsString())});
}

// The contact `id` with the nickname "nick-<id>" and no remark.
inline void StoreContact(const std::string& db_path, const std::string& id) {
  RawSqlite db(db_path);
  InsertContact(db, id);
}

// The friend request of `id` with the suite's verification ticket followed by "-<id>".
inline void StoreVerifyRequest(const std::string& db_path, const std::string& id) {
  RawSqlite db(db_path);
  InsertVerifyRequest(db, id);
}

// `count` contacts (`insert` InsertContact) or friend requests (InsertVerifyRequest) of the IM
// ids "<prefix>0" to "<prefix><count - 1>", in one transaction.
inline void StoreMany(const std::string& db_path, void (*insert)(RawSqlite&, const std::string&),
                      const std::string& prefix, int count) {
  RawSqlite db(db_path);
  db.Exec("BEGIN");
  for (int i = 0; i < count; ++i) insert(db, prefix + std::to_string(i));
  db.Exec("COMMIT");
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_CONTACT_STORE_H_

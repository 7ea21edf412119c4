#ifndef TESTS_SUPPORT_IM_CONTACT_DB_H_
#define TESTS_SUPPORT_IM_CONTACT_DB_H_

// The IM half's contact database as its storage tests reach it: the process's one database
// manager, and contacts to store through it. Tests linking it add zarnim_storage.

#include <string>

#include "zarn_im_entity.pb.h"
#include "zarndev/qorv/singleton.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace zarn_test {

inline ZarnImdbManager* Db() { return qorv::singleton<ZarnImdbManager>::instance(); }

// The contact `id` with `nickname` and no other field.
inline zarnim::Contact MakeContact(const std::string& id, const std::string& nickname) {
  zarnim::Contact contact;
  contact.set_zarnimid(id);
  contact.set_nickname(nickname);
  return contact;
}

// The same with the nickname "nick-<id>", as `StoreContact` writes it.
inline zarnim::Contact MakeContact(const std::string& id) { return MakeContact(id, "nick-" + id); }

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_CONTACT_DB_H_

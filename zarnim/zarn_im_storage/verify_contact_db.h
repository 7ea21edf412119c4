#ifndef ZARNIM_ZARN_IM_STORAGE_VERIFY_CONTACT_DB_H_
#define ZARNIM_ZARN_IM_STORAGE_VERIFY_CONTACT_DB_H_

#include <cstdint>
#include <string>

// One row of the table "verfiycontactInfoDB": a pending friend-verification request, its
// content the Base64 text of the serialised request. A plain value.
struct VerifyContactDB {
  uint64_t verifyid = 0;
  std::string zarnimid;
  std::string content;
  std::string ext1;
  std::string ext2;
};

#endif  // ZARNIM_ZARN_IM_STORAGE_VERIFY_CONTACT_DB_H_

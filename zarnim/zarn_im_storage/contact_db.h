#ifndef ZARNIM_ZARN_IM_STORAGE_CONTACT_DB_H_
#define ZARNIM_ZARN_IM_STORAGE_CONTACT_DB_H_

#include <cstdint>
#include <string>

// One row of the table "ContactDB". Members in the record's own order, which is not the
// table's column order. A plain value; distinct objects may be used on distinct threads.
struct ContactDB {
  uint64_t contactid = 0;
  std::string zarnimid;
  std::string nickname;
  uint32_t type = 0;
  std::string remark;
  std::string remarkpyinit;
  std::string remarkquanpin;
  std::string bigheadimg;
  std::string smallheadimg;
  uint32_t source = 0;
  std::string nicknamepyinit;
  std::string nicknamequanpin;
  std::string antispamticket;
  uint32_t sex = 0;
  std::string ext1;
  std::string ext2;
};

#endif  // ZARNIM_ZARN_IM_STORAGE_CONTACT_DB_H_

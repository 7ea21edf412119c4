#ifndef ZARNIM_ZARN_IM_STORAGE_USER_NAME_HEAD_H_
#define ZARNIM_ZARN_IM_STORAGE_USER_NAME_HEAD_H_

#include <string>

// A contact's IM id with its two avatar images, as `getAllContactNameHeadPath` lists them. A
// plain value.
struct UserNameHead {
  std::string zarnimid;
  std::string smallheadimg;
  std::string bigheadimg;
};

#endif  // ZARNIM_ZARN_IM_STORAGE_USER_NAME_HEAD_H_

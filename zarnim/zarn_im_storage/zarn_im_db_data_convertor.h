#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_DATA_CONVERTOR_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_DATA_CONVERTOR_H_

#include <string>

#include "zarn_im_entity.pb.h"
#include "zarnim/zarn_im_storage/contact_db.h"

// Converts between the contact record and its "ContactDB" row. The names and remarks with their
// pinyin forms are stored as Base64 text, the ids, images and ticket as they are. Stateless:
// callable from any thread.
class ZarnImDbDataConvertor {
 public:
  // The columns of a contact's row that hold Base64 text, named as the columns; the row's other
  // values are the contact's own, which a writer binds without a copy.
  struct EncodedTexts {
    std::string nickname;
    std::string remark;
    std::string remarkpyinit;
    std::string remarkquanpin;
    std::string nicknamepyinit;
    std::string nicknamequanpin;
  };

  ZarnImDbDataConvertor() = delete;

  static EncodedTexts encodedTexts(const zarnim::Contact& contact);
  // "ext1" and "ext2" stay empty; an unset field gives its default.
  static ContactDB contactConvertor(const zarnim::Contact& contact);
  // Every field of the result is set. A stored text whose decoding is empty is taken unchanged,
  // so that rows written before the texts were encoded still read back.
  static zarnim::Contact contactConvertor(const ContactDB& row);
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_DATA_CONVERTOR_H_

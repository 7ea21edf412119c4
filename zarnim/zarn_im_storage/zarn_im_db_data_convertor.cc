#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"

#include <string>

#include "qorv/base64.h"

namespace {

const qorv::Base64 base64_{};

std::string DecodeOrKeep(const std::string& stored) {
  std::string decoded = base64_.decode(stored);
  return decoded.empty() ? stored : decoded;
}

}  // namespace

ContactDB ZarnImDbDataConvertor::contactConvertor(const zarnim::Contact& contact) {
  ContactDB row;
  row.contactid = contact.contactid();
  row.zarnimid = contact.zarnimid();
  row.nickname = base64_.encode(contact.nickname());
  row.type = contact.type();
  row.remark = base64_.encode(contact.remark());
  row.remarkpyinit = base64_.encode(contact.remarkpyinit());
  row.remarkquanpin = base64_.encode(contact.remarkquanpin());
  row.bigheadimg = contact.bigheadimg();
  row.smallheadimg = contact.smallheadimg();
  row.source = contact.source();
  row.nicknamepyinit = base64_.encode(contact.nicknamepyinit());
  row.nicknamequanpin = base64_.encode(contact.nicknamequanpin());
  row.antispamticket = contact.antispamticket();
  row.sex = contact.sex();
  return row;
}

zarnim::Contact ZarnImDbDataConvertor::contactConvertor(const ContactDB& row) {
  zarnim::Contact contact;
  contact.set_contactid(row.contactid);
  contact.set_zarnimid(row.zarnimid);
  contact.set_nickname(DecodeOrKeep(row.nickname));
  contact.set_type(row.type);
  contact.set_remark(DecodeOrKeep(row.remark));
  contact.set_bigheadimg(row.bigheadimg);
  contact.set_smallheadimg(row.smallheadimg);
  contact.set_source(row.source);
  contact.set_nicknamepyinit(DecodeOrKeep(row.nicknamepyinit));
  contact.set_nicknamequanpin(DecodeOrKeep(row.nicknamequanpin));
  contact.set_remarkpyinit(DecodeOrKeep(row.remarkpyinit));
  contact.set_remarkquanpin(DecodeOrKeep(row.remarkquanpin));
  contact.set_antispamticket(row.antispamticket);
  contact.set_sex(row.sex);
  return contact;
}

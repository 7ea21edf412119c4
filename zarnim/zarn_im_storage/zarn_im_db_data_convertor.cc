/*
 * Converts a contact record to its database row and back. On the way in, encodedTexts
 * Base64-encodes the six name and remark texts, and the row-building contactConvertor reuses it.
 * On the way out, each of those texts passes through DecodeOrKeep. The ids, type, images, source,
 * ticket and sex are copied unchanged both ways. A single encoder object, built once, serves every
 * call.
 */
#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"

#include <string>
#include <utility>

#include "qorv/base64.h"

namespace {

// Const, so only its const members are called; every conversion shares it.
const qorv::Base64 base64_{};

// An empty decoding, as of an empty column, gives back the stored text itself, so an empty field
// stays empty.
std::string DecodeOrKeep(const std::string& stored) {
  std::string decoded = base64_.decode(stored);
  return decoded.empty() ? stored : decoded;
}

}  // namespace

ZarnImDbDataConvertor::EncodedTexts ZarnImDbDataConvertor::encodedTexts(
    const zarnim::Contact& contact) {
  EncodedTexts texts;
  texts.nickname = base64_.encode(contact.nickname());
  texts.remark = base64_.encode(contact.remark());
  texts.remarkpyinit = base64_.encode(contact.remarkpyinit());
  texts.remarkquanpin = base64_.encode(contact.remarkquanpin());
  texts.nicknamepyinit = base64_.encode(contact.nicknamepyinit());
  texts.nicknamequanpin = base64_.encode(contact.nicknamequanpin());
  return texts;
}

ContactDB ZarnImDbDataConvertor::contactConvertor(const zarnim::Contact& contact) {
  EncodedTexts texts = encodedTexts(contact);
  ContactDB row;
  row.contactid = contact.contactid();
  row.zarnimid = contact.zarnimid();
  // The encoded texts are moved into the row, so each is built once.
  row.nickname = std::move(texts.nickname);
  row.type = contact.type();
  row.remark = std::move(texts.remark);
  row.remarkpyinit = std::move(texts.remarkpyinit);
  row.remarkquanpin = std::move(texts.remarkquanpin);
  row.bigheadimg = contact.bigheadimg();
  row.smallheadimg = contact.smallheadimg();
  row.source = contact.source();
  row.nicknamepyinit = std::move(texts.nicknamepyinit);
  row.nicknamequanpin = std::move(texts.nicknamequanpin);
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

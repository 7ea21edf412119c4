// The contact record and its "ContactDB" row: which texts are Base64, the fallback for stored
// texts that do not decode, and a read-back record with every field present.
#include "zarnim/zarn_im_storage/zarn_im_db_data_convertor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sets every field, and the IM id is four bytes with a NUL inside, so a conversion that stops at a
// NUL or drops the length would show in both tests that use it.
zarnim::Contact FullContact() {
  zarnim::Contact contact;
  contact.set_contactid(42);
  contact.set_zarnimid("id\0x", 4);
  contact.set_nickname("Nick");
  contact.set_type(3);
  contact.set_remark("Alias");
  contact.set_bigheadimg("http://big");
  contact.set_smallheadimg("http://small");
  contact.set_source(5);
  contact.set_nicknamepyinit("np");
  contact.set_nicknamequanpin("nq");
  contact.set_remarkpyinit("rp");
  contact.set_remarkquanpin("rq");
  contact.set_antispamticket("ticket");
  contact.set_sex(2);
  return contact;
}

TEST(ZarnImDbDataConvertorTest, TextsAreBase64AndIdsImagesTicketAsTheyAre) {
  const ContactDB row = ZarnImDbDataConvertor::contactConvertor(FullContact());
  EXPECT_EQ(row.contactid, 42u);
  EXPECT_EQ(row.zarnimid, std::string("id\0x", 4));
  // "Nick" is 4 bytes: the first 3 encode to 4 characters and the last byte to 2 more plus "=="
  // padding, which gives 8.
  EXPECT_EQ(row.nickname, "Tmljaw==");
  EXPECT_EQ(row.remark, "QWxpYXM=");
  EXPECT_EQ(row.nicknamepyinit, "bnA=");
  EXPECT_EQ(row.nicknamequanpin, "bnE=");
  EXPECT_EQ(row.remarkpyinit, "cnA=");
  EXPECT_EQ(row.remarkquanpin, "cnE=");
  EXPECT_EQ(row.bigheadimg, "http://big");
  EXPECT_EQ(row.smallheadimg, "http://small");
  EXPECT_EQ(row.antispamticket, "ticket");
  EXPECT_EQ(row.type, 3u);
  EXPECT_EQ(row.source, 5u);
  EXPECT_EQ(row.sex, 2u);
  EXPECT_EQ(row.ext1, "");
  EXPECT_EQ(row.ext2, "");
}

TEST(ZarnImDbDataConvertorTest, RoundTripKeepsEveryField) {
  // Converting to a row and back is compared by serialized bytes, so which fields are present, and
  // the NUL inside the id, must match as well as the values.
  const zarnim::Contact back = ZarnImDbDataConvertor::contactConvertor(
      ZarnImDbDataConvertor::contactConvertor(FullContact()));
  EXPECT_EQ(back.SerializeAsString(), FullContact().SerializeAsString());
}

TEST(ZarnImDbDataConvertorTest, EmptyContactConvertsWithoutAbortingAndReadsBackFullyPresent) {
  // The empty contact of a deletion lacks its required IM id.
  const ContactDB row = ZarnImDbDataConvertor::contactConvertor(zarnim::Contact());
  EXPECT_EQ(row.nickname, "");
  const zarnim::Contact back = ZarnImDbDataConvertor::contactConvertor(row);
  // Each field reads back as present even though the stored contact had none set, so readers of a
  // deletion's contact see defaults rather than missing fields.
  EXPECT_TRUE(back.has_contactid() && back.has_zarnimid() && back.has_nickname() &&
              back.has_type() && back.has_remark() && back.has_bigheadimg() &&
              back.has_smallheadimg() && back.has_source() && back.has_nicknamepyinit() &&
              back.has_nicknamequanpin() && back.has_remarkpyinit() && back.has_remarkquanpin() &&
              back.has_antispamticket() && back.has_sex());
  EXPECT_EQ(back.nickname(), "");
  EXPECT_EQ(back.type(), 0u);
}

TEST(ZarnImDbDataConvertorTest, StoredTextsThatDoNotDecodeAreTakenUnchanged) {
  struct Case {
    std::string stored;
    std::string read;
  };
  // Only a stored text that is valid Base64 and decodes to something is decoded; each other case
  // reads back as the stored text itself.
  const Case cases[] = {
      {"SGVsbG8=", "Hello"},
      {"plain nickname", "plain nickname"},  // not Base64
      {"abc", "abc"},                        // wrong length
      {"", ""},
      {"====", "===="},  // decodes to nothing
  };
  for (const Case& c : cases) {
    // The remaining columns keep their defaults; only the three text columns carry the case.
    ContactDB row;
    row.nickname = c.stored;
    row.remark = c.stored;
    row.remarkquanpin = c.stored;
    // The same fallback is checked on three separate text fields, one of them a pinyin field.
    const zarnim::Contact contact = ZarnImDbDataConvertor::contactConvertor(row);
    EXPECT_EQ(contact.nickname(), c.read) << c.stored;
    EXPECT_EQ(contact.remark(), c.read) << c.stored;
    EXPECT_EQ(contact.remarkquanpin(), c.read) << c.stored;
  }
}

}  // namespace

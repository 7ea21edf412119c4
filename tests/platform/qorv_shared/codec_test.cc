/*
 * Checks qorv's Base64 codec (both the free functions and the Base64 object), the MD5_buffer
 * digest with its hex rendering, and the file helpers that create directories, save buffers, and
 * size and hash files. Results are compared as exact strings, so any change in padding, letter
 * case or digit count fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "qorv/base64.h"
#include "qorv/file_util.h"
#include "qorv/md5.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // Input lengths 0 to 6 cover every remainder modulo 3. One leftover byte gives two '=', as in
  // "f" to "Zg=="; two leftover bytes give one '='; none gives no padding.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  qorv::Base64 codec;
  for (const auto& c : cases) {
    EXPECT_EQ(qorv::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(qorv::base64_decode(c.encoded), c.plain);
    EXPECT_EQ(codec.encode(c.plain), c.encoded);
    EXPECT_EQ(codec.decode(c.encoded), c.plain);
  }
}

TEST(Base64Test, BinaryRoundTripAndInvalidInputGivesEmpty) {
  std::string all;
  // Every byte value, NUL and those above 0x7f included, must survive encoding and decoding.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(qorv::base64_decode(qorv::base64_encode(all)), all);
  // Wrong length, padding followed by data, characters outside the alphabet and whitespace must
  // each decode to an empty string, with no partial output.
  const char* invalid[] = {
      "Zg=", "Zg==Zg==", "Z===", "Zm9v!A==", "====", "Zm 9", "Zg=a", "\xff\xff\xff\xff"};
  for (const char* text : invalid) EXPECT_EQ(qorv::base64_decode(text), "") << text;
}

TEST(Md5Test, Rfc1321VectorsIncludingEmptyAndEmbeddedNul) {
  struct Case {
    std::string data;
    const char* hex;
  };
  // The strings built with an explicit length keep their NUL bytes, which a plain C string would
  // cut off.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    unsigned char digest[16];
    MD5_buffer(c.data.data(), static_cast<unsigned int>(c.data.size()), digest);
    EXPECT_EQ(qorv::bytesToHexString(digest, 16), c.hex);
  }
}

TEST(FileUtilTest, HexIsLowerCaseTwoDigitsAByte) {
  // Each byte becomes two lower-case digits with its leading zero kept: 0x0f gives "0f".
  EXPECT_EQ(qorv::bytesToHexString(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(qorv::bytesToHexString(""), "");
}

TEST(FileUtilTest, CreateDirectoryMakesMissingParentsOwnerOnly) {
  zarn_test::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(qorv::createDirectory(deep));
  // Both the deepest directory and the parent made on the way get mode 0700.
  EXPECT_EQ(zarn_test::FileMode(deep), 0700);
  EXPECT_EQ(zarn_test::FileMode(dir.file("a")), 0700);
  // An existing directory counts as success; an empty path does not.
  EXPECT_TRUE(qorv::createDirectory(deep));  // exists already
  EXPECT_FALSE(qorv::createDirectory(""));
}

TEST(FileUtilTest, SaveSizeAndMd5OfAFile) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("f.bin");
  const std::string data("abc\0def", 7);
  ASSERT_TRUE(qorv::saveBufferToFile(path, data.data(), data.size()));
  EXPECT_EQ(qorv::filesize(path), 7);
  EXPECT_EQ(zarn_test::ReadFile(path), data);
  unsigned char digest[16];
  MD5_buffer(data.data(), 7, digest);
  EXPECT_EQ(qorv::calculateFileMd5(path), qorv::bytesToHexString(digest, 16));
  // A missing file gives size -1 and an empty digest. Saving does not create missing parents,
  // unlike createDirectory.
  EXPECT_EQ(qorv::filesize(dir.file("missing")), -1);
  EXPECT_EQ(qorv::calculateFileMd5(dir.file("missing")), "");
  EXPECT_FALSE(qorv::saveBufferToFile(dir.file("no/such/dir/f"), "x", 1));
}

}  // namespace

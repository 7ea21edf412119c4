/*
 * Exercises the upload unit, which sends one chunk of a file per call. setUploadFileParams
 * describes a file by path, size, MD5 digest and type, starting at position 0.
 * ZarnImUploadFileAsync then reads at most 65536 bytes from startPos and sends them with the total
 * length, digest and type. The caller moves startPos to each reply's position until a reply
 * carries a URL. A fake server, StoreChunk, answers with the position just after the bytes it got.
 * Further tests cover chunk lengths at the edges, unreadable and oversized files, two uploads in
 * flight at once, and a success reply without a position.
 */
#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/file_util.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "zarn_im.pb.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;

constexpr char kStoredUrl[] = "https://pic.example/stored";

// A server that stores what it gets and asks for the rest; the URL once the file is complete.
FakeReply StoreChunk(const FakeRequest& request) {
  zarn::ImUploadFileRequest sent;
  // A parse failure is ignored; the reply is then built from default fields.
  sent.ParseFromString(request.body);
  zarn::ImUploadFileResponse reply;
  reply.mutable_baseresponse()->set_ret(0);
  // For example, the last chunk of 150000 bytes starts at 131072 and carries 18928 bytes. That
  // gives 150000, which reaches totallen, so the URL is sent.
  const std::uint32_t next = sent.startpos() + static_cast<std::uint32_t>(sent.data().size());
  reply.set_startpos(next);
  if (next >= sent.totallen()) reply.set_picurl(kStoredUrl);
  return FakeReply::Response(reply.SerializeAsString());
}

std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // `%` binds tighter than `+`, so each byte is seed plus (i*7 mod 251). Neighbouring bytes
  // differ, so a chunk taken from the wrong offset fails the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

class ImUploadFileTest : public zarn_test::ImUnitTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(qorv::saveBufferToFile(path, bytes.data(), bytes.size()));
    return path;
  }

  std::tuple<int, ImUploadFileResponseData> Chunk(const IMFileInfo_t& file) {
    zarn_test::PromiseResult<int, ImUploadFileResponseData> result;
    result.Watch(ZarnImUploadFileAsync(&network_, &account_, file));
    const auto got = result.Wait();
    EXPECT_TRUE(got.has_value());
    // If the promise never resolved, the EXPECT fails and -12345 is returned, so the caller's
    // checks fail instead of reading an empty optional.
    return got ? *got : std::make_tuple(-12345, ImUploadFileResponseData());
  }

  std::vector<zarn::ImUploadFileRequest> Sent() const {
    std::vector<zarn::ImUploadFileRequest> sent;
    // One parsed request per recorded request for the app, in the order sent.
    for (const auto& r : service().Requests(kAppId)) {
      sent.emplace_back();
      EXPECT_TRUE(sent.back().ParseFromString(r.body));
    }
    return sent;
  }
};

TEST_F(ImUploadFileTest, AFileGoesOutInChunksWhereTheServerAsks) {
  const std::string bytes = Pattern(150000, 'a');
  const std::string path = WriteFile("avatar.jpg", bytes);
  service().AnswerCmdid(kAppId, 3131, StoreChunk);
  IMFileInfo_t file;
  ASSERT_EQ(setUploadFileParams(path, 1, &file), 0);
  EXPECT_EQ(file.totalLen, 150000);
  EXPECT_EQ(file.startPos, 0u);
  EXPECT_EQ(file.imghash, qorv::calculateFileMd5(path));
  EXPECT_EQ(file.filePath, path);

  std::string url;
  // The round limit ends the loop should no reply ever carry a URL. The test moves the position
  // itself from each reply.
  for (int round = 0; round < 10 && url.empty(); ++round) {
    const auto [code, data] = Chunk(file);
    ASSERT_EQ(code, 0);
    file.startPos = data.startpos();
    url = data.picurl();
  }
  EXPECT_EQ(url, kStoredUrl);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  const std::uint32_t offsets[] = {0, 65536, 131072};
  // 150000 bytes give two full chunks of 65536 and a last chunk of 150000 - 131072 = 18928.
  const std::size_t lengths[] = {65536, 65536, 18928};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].startpos(), offsets[i]);
    EXPECT_EQ(sent[i].data(), bytes.substr(offsets[i], lengths[i]));
    EXPECT_EQ(sent[i].totallen(), 150000u);
    EXPECT_EQ(sent[i].hash(), file.imghash);
    EXPECT_EQ(sent[i].filetype(), 1u);
  }
}

TEST_F(ImUploadFileTest, ChunkLengthsAtTheEdges) {
  struct Case {
    std::size_t size;
    std::uint32_t start;
    int code;
    std::size_t length;
  };
  // 65537 bytes are still capped at one chunk of 65536. From 65536 in a file of 100000, 100000 -
  // 65536 = 34464 bytes remain. Starting at the end sends one empty chunk; starting past it sends
  // nothing.
  const Case cases[] = {
      {0, 0, 0, 0},                       // an empty file: one empty chunk
      {65536, 0, 0, 65536},               // exactly one chunk left
      {65537, 0, 0, 65536},               //
      {100000, 65536, 0, 34464},          //
      {100, 200, kZarnImErrReadFile, 0},  // past the end: the read comes up short
      {100, 100, 0, 0},                   // finished
  };
  service().AnswerCmdid(kAppId, 3131, StoreChunk);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.start));
    // Reset also clears the answers, so the server is set up again for each case.
    service().Reset();
    service().AnswerCmdid(kAppId, 3131, StoreChunk);
    IMFileInfo_t file;
    // Every case writes the same name, replacing the previous file.
    ASSERT_EQ(setUploadFileParams(WriteFile("f", Pattern(c.size, 'x')), 1, &file), 0);
    file.startPos = c.start;
    const auto [code, data] = Chunk(file);
    EXPECT_EQ(code, c.code);
    const auto sent = Sent();
    if (c.code != 0) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(data.SerializeAsString(), "");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // Even an empty chunk must carry the data field.
    EXPECT_TRUE(sent[0].has_data());
    EXPECT_EQ(sent[0].data().size(), c.length);
  }
}

TEST_F(ImUploadFileTest, AFileThatCannotBeReadIsReportedAndNothingSent) {
  const std::string path = WriteFile("avatar.jpg", "1234");
  IMFileInfo_t file;
  ASSERT_EQ(setUploadFileParams(path, 1, &file), 0);
  IMFileInfo_t untouched = file;
  // A failed description returns kZarnImErrReadFile and leaves the struct as it was.
  EXPECT_EQ(setUploadFileParams(dir_.file("missing.jpg"), 1, &untouched), kZarnImErrReadFile);
  EXPECT_EQ(untouched.filePath, path);

  // Gone after it was described; or a size that could not be read.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  IMFileInfo_t unsized = file;
  unsized.totalLen = -1;
  // A file deleted after it was described, and a size of -1, both end in kZarnImErrReadFile before
  // any request goes out.
  for (const IMFileInfo_t& f : {file, unsized}) {
    const auto [code, data] = Chunk(f);
    EXPECT_EQ(code, kZarnImErrReadFile);
    EXPECT_EQ(data.SerializeAsString(), "");
  }
  EXPECT_TRUE(service().Requests().empty());
}

// Sizes of 2 GiB and more do not fit the request's fields; a sparse file stands in for one.
TEST_F(ImUploadFileTest, AFileOfTwoGibibytesOrMoreIsRefused) {
  // 2^31 = 2147483648 is the smallest refused size. 2^32 + 100 also tests a size above 32 bits.
  const std::int64_t sizes[] = {std::int64_t{1} << 31, (std::int64_t{1} << 32) + 100};
  for (const std::int64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = WriteFile("huge.jpg", "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    IMFileInfo_t file;
    EXPECT_EQ(setUploadFileParams(path, 1, &file), kZarnImErrFileTooLarge);
    // A refused file is not described: its path stays empty.
    EXPECT_EQ(file.filePath, "");
    // Described the old way, the size wraps; the unit measures the file again.
    file.filePath = path;
    // Cut to 32 bits, 2^32 + 100 becomes 100, a size that looks small. Being refused anyway shows
    // that the unit measures the file again and does not trust totalLen.
    file.totalLen = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    const auto [code, data] = Chunk(file);
    EXPECT_EQ(code, kZarnImErrFileTooLarge);
  }
  EXPECT_TRUE(service().Requests().empty());
}

// Each upload carries its own file: chunks of two uploads in flight at once never mix the
// files, digests, sizes or positions.
TEST_F(ImUploadFileTest, TwoUploadsDoNotMixTheirParameters) {
  const std::string bytes_a = Pattern(70000, 'a');
  const std::string bytes_b = Pattern(300, 'b');
  IMFileInfo_t a;
  IMFileInfo_t b;
  ASSERT_EQ(setUploadFileParams(WriteFile("a.jpg", bytes_a), 1, &a), 0);
  ASSERT_EQ(setUploadFileParams(WriteFile("b.jpg", bytes_b), 2, &b), 0);
  // From 65536 in 70000 bytes, `a`'s chunk is the last 4464 bytes. Silence keeps both requests in
  // flight together.
  a.startPos = 65536;
  service().AnswerCmdid(kAppId, 3131, FakeReply::Silence());
  ZarnImUploadFileAsync(&network_, &account_, a);
  ZarnImUploadFileAsync(&network_, &account_, b);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data(), bytes_a.substr(65536));
  EXPECT_EQ(sent[0].hash(), a.imghash);
  EXPECT_EQ(sent[0].totallen(), 70000u);
  EXPECT_EQ(sent[0].filetype(), 1u);
  EXPECT_EQ(sent[1].data(), bytes_b);
  EXPECT_EQ(sent[1].hash(), b.imghash);
  EXPECT_EQ(sent[1].totallen(), 300u);
  EXPECT_EQ(sent[1].startpos(), 0u);
  EXPECT_EQ(sent[1].filetype(), 2u);
  EXPECT_NE(a.imghash, b.imghash);
}

// A success without a position asks for the file from its start again.
TEST_F(ImUploadFileTest, ASuccessWithoutPositionGivesPositionZero) {
  IMFileInfo_t file;
  ASSERT_EQ(setUploadFileParams(WriteFile("a.jpg", "abc"), 1, &file), 0);
  zarn::ImUploadFileResponse reply;
  reply.mutable_baseresponse()->set_ret(0);
  service().AnswerCmdid(kAppId, 3131, FakeReply::Response(reply.SerializeAsString()));
  const auto [code, data] = Chunk(file);
  EXPECT_EQ(code, 0);
  // Though the reply has neither field, the result carries a position of 0 and a URL field.
  EXPECT_TRUE(data.has_startpos());
  EXPECT_EQ(data.startpos(), 0u);
  EXPECT_TRUE(data.has_picurl());
}

}  // namespace

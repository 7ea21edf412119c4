/*
 * Tests the process-wide yelt writer returned by GetZarnYeltInterface. They check that lines are
 * written only between Open and Close, and that Open appends to an existing file. They also check
 * that the message is taken by its length, that reopening moves output to the new file, that a new
 * file is owner-only while links and FIFOs are refused, and that concurrent writers keep whole
 * lines. Each written line has the form "[level][tag][file:line][function] message\n".
 */
#include "zarn_network/zarn_yelt_interface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "tests/support/temp_dir.h"

namespace {

// The facility is process-wide: every test leaves it closed.
class ZarnYeltInterfaceTest : public ::testing::Test {
 protected:
  // gtest runs TearDown even after a failed assertion, so a test that stops early still leaves the
  // facility closed.
  void TearDown() override { yelt_->Close(); }

  void Line(const std::string& message) {
    // The fixed level, tag, file, line and function make every line written here start with
    // "[2][tag][file.cc:7][Fn] ".
    yelt_->Write(2, "tag", "file.cc", 7, "Fn", message.data(), message.size());
  }

  ZarnYeltInterface* yelt_ = GetZarnYeltInterface();
  zarn_test::TempDir dir_;
};

TEST_F(ZarnYeltInterfaceTest, WritesOnlyWhileOpenAndAppends) {
  const std::string path = dir_.file("yelt.log");
  // Content that was already in the file must survive, which shows that Open appends instead of
  // truncating.
  ASSERT_TRUE(WriteBufferToFile(path, "earlier\n"));
  Line("before open");
  yelt_->Open(path.c_str(), 0, 0);
  Line("one");
  // Null strings and a zero length give empty fields, so the expected line is "[5][][:-1][] ".
  yelt_->Write(5, nullptr, nullptr, -1, nullptr, nullptr, 0);
  yelt_->Close();
  Line("after close");
  EXPECT_EQ(zarn_test::ReadFile(path),
            "earlier\n"
            "[2][tag][file.cc:7][Fn] one\n"
            "[5][][:-1][] \n");
}

TEST_F(ZarnYeltInterfaceTest, MessageIsTakenByItsLengthZeroBytesIncluded) {
  const std::string path = dir_.file("yelt.log");
  yelt_->Open(path.c_str(), 0, 0);
  // The first five bytes are 'a', '\0', 'b', '\n' and 'c', and they must be written verbatim. A
  // length of 0 must give an empty message even though the buffer is not empty.
  const char message[] = "a\0b\nc-not-this";
  yelt_->Write(0, "t", "f", 1, "g", message, 5);
  yelt_->Write(0, "t", "f", 1, "g", message, 0);
  EXPECT_EQ(zarn_test::ReadFile(path),
            "[0][t][f:1][g] " + std::string(message, 5) + "\n[0][t][f:1][g] \n");
}

TEST_F(ZarnYeltInterfaceTest, OpenMovesToTheNewFileAndAFailedOpenLeavesItClosed) {
  const std::string first = dir_.file("first.log");
  const std::string second = dir_.file("second.log");
  yelt_->Open(first.c_str(), 0, 0);
  Line("1");
  yelt_->Open(second.c_str(), 0, 0);
  Line("2");
  // This open fails because the directory does not exist. Line "3" then reaches neither earlier
  // file, which shows the failed open also closed second.log.
  yelt_->Open(dir_.file("missing/dir/x.log").c_str(), 0, 0);
  Line("3");
  EXPECT_EQ(zarn_test::ReadFile(first), "[2][tag][file.cc:7][Fn] 1\n");
  EXPECT_EQ(zarn_test::ReadFile(second), "[2][tag][file.cc:7][Fn] 2\n");
}

TEST_F(ZarnYeltInterfaceTest, ANewFileIsOwnerOnlyAndALinkOrFifoIsRefused) {
  const std::string path = dir_.file("new.log");
  yelt_->Open(path.c_str(), 0, 0);
  Line("x");
  EXPECT_EQ(zarn_test::FileMode(path), 0600);

  const std::string target = dir_.file("target");
  ASSERT_TRUE(WriteBufferToFile(target, "kept\n"));
  const std::string link = dir_.file("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target must stay "kept\n", so writing must not follow the symlink.
  yelt_->Open(link.c_str(), 0, 0);
  Line("through the link");
  EXPECT_EQ(zarn_test::ReadFile(target), "kept\n");

  // Opening a FIFO for writing would wait for a reader; with one, the lines would go to it.
  const std::string fifo = dir_.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  yelt_->Open(fifo.c_str(), 0, 0);
  Line("into the fifo");
  char buffer[64];
  // With no bytes queued, a non-blocking read returns 0 or -1. Either result means that nothing
  // was written into the FIFO.
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
  ::close(reader);
}

TEST_F(ZarnYeltInterfaceTest, ConcurrentWritersNeverMixTheirLines) {
  const std::string path = dir_.file("yelt.log");
  yelt_->Open(path.c_str(), 0, 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      // Each thread's lines are 40 copies of its own letter plus an index, so all 2400 lines are
      // distinct. Any interleaving inside a line would produce a string that is not in expected.
      expected.insert("[2][tag][file.cc:7][Fn] " + std::string(40, static_cast<char>('a' + t)) +
                      std::to_string(i));
    }
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        Line(std::string(40, static_cast<char>('a' + t)) + std::to_string(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream in(zarn_test::ReadFile(path));
  std::set<std::string> seen;
  std::size_t count = 0;
  // A count of 8 × 300 = 2400 together with an equal set shows that no line was lost, duplicated
  // or merged.
  for (std::string line; std::getline(in, line); ++count) seen.insert(line);
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen, expected);
}

}  // namespace

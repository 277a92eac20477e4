#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/log_capture.hpp"
#include "log_feed.hpp"

using namespace ostrel;
using ostrel::testing::feed;
using ostrel::testing::Recorder;

TEST(LogRingTest, KeepsNewest500) {
  LogRing r;
  EXPECT_EQ(r.snapshot(), "");
  r.add("only");
  EXPECT_EQ(r.snapshot(), "only");
  for (int i = 2; i <= 501; ++i) r.add("line" + std::to_string(i));
  std::string s = r.snapshot();
  EXPECT_EQ(s.rfind("line2\n", 0), 0u);
  EXPECT_TRUE(s.ends_with("\nline501"));
}

TEST(LogRingTest, LongLinesAreCut) {
  LogRing r;
  r.add(std::string(10000, 'x'));
  EXPECT_EQ(r.snapshot(), std::string(8192, 'x') + "...[truncated]");
}

TEST(LogReader, SplitsLinesStripsLineEndsAndEchoesRaw) {
  LogRing r;
  Recorder echo;
  feed("one\r\n\nabc\r\r\nlast-without-newline", r, &echo);
  EXPECT_EQ(r.snapshot(), "one\n\nabc\nlast-without-newline");
  ASSERT_EQ(echo.chunks.size(), 4u);
  EXPECT_EQ(echo.chunks[0], "one\r\n");
}

TEST(LogReader, OverlongLineBecomesSeveralEntries) {
  LogRing r;
  feed(std::string(70000, 'y'), r);
  std::string s = r.snapshot();
  EXPECT_EQ(s, std::string(8192, 'y') + "...[truncated]\n" + std::string(4464, 'y'));
}

TEST(LogReader, ReadErrorsDoNotEndTheCaptureOnlyTheEndOfInputDoes) {
  // Reads as a source might give them: text, failures, more text, the end.
  std::vector<std::string> script = {"before\n", "", "", "", "after", "\n", "\x04"};
  size_t next = 0;
  int errors = 0;
  LogRing r;
  readLogChunks(
      [&](char* buf, size_t len) -> long {
        if (next >= script.size() || script[next] == "\x04") return 0;
        std::string s = script[next++];
        if (s.empty()) {
          ++errors;
          return -1;
        }
        size_t n = std::min(len, s.size());
        std::memcpy(buf, s.data(), n);
        return static_cast<long>(n);
      },
      r, nullptr);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(r.snapshot(), "before\nafter");
  EXPECT_EQ(next, script.size() - 1);
}

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/timefmt.hpp"

using namespace ostrel;
using namespace std::chrono;

TEST(FormatDuration, CompactUnits) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {minutes(10), "10m0s"},
      {seconds(96), "1m36s"},
      {seconds(3), "3s"},
      {milliseconds(1500), "1.5s"},
      {hours(1), "1h0m0s"},
      {hours(25) + seconds(1), "25h0m1s"},
      {nanoseconds(0), "0s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(999), "999ns"},
      {-seconds(90), "-1m30s"},
      {minutes(2) + nanoseconds(1), "2m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikePrintfQ) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // printable UTF-8 stays
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");                // invalid byte
  EXPECT_EQ(quote("\xE2\x80\xA8"), "\"\\u2028\"");      // line separator is escaped
}

TEST(ClipText, ShortTextStaysAndLongTextIsCutOnOneLine) {
  EXPECT_EQ(clipText("short body"), "short body");
  EXPECT_EQ(clipText("two\nlines\r\tand\x7f"), "two lines  and ");
  EXPECT_EQ(clipText(std::string(300, 'x')), std::string(300, 'x'));  // exactly the limit: not cut

  std::string huge(5 * 1024 * 1024, 'e');
  huge[1000] = '\n';
  std::string clipped = clipText(huge);
  EXPECT_LT(clipped.size(), 400u);
  EXPECT_EQ(clipped.substr(0, 300), std::string(300, 'e'));
  EXPECT_NE(clipped.find("[cut, 5242880 bytes in all]"), std::string::npos) << clipped;
  EXPECT_EQ(clipped.find('\n'), std::string::npos);

  // A cut never splits a character: "é" is two bytes and straddles the limit.
  std::string accented = std::string(9, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clipText(accented, 10), std::string(9, 'a') + "... [cut, 15 bytes in all]");
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  auto base = parseRfc3339("2026-12-16T06:20:12Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(formatRfc3339Utc(*base), "2026-12-16T06:20:12Z");

  auto off = parseRfc3339("2026-12-16T08:20:12+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, *base);
  auto neg = parseRfc3339("2026-12-15T23:50:12-06:30");
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg, *base);

  auto frac = parseRfc3339("2026-12-16T06:20:12.123456789Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(duration_cast<nanoseconds>(*frac - *base).count(), 123456789);
  EXPECT_EQ(formatRfc3339Utc(*frac), "2026-12-16T06:20:12Z");  // to the second
}

TEST(Rfc3339, RejectsMalformedAndGivesZeroTime) {
  for (const char* bad : {"", "2026-12-16", "2026-12-16 06:20:12Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-16T06:20:12", "2026-12-16T06:20:12.Z", "2026-12-16T24:00:00Z",
                          "2026-12-16T06:20:12+0200", "2026-12-16T06:20:12Zjunk"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
    EXPECT_TRUE(isZero(parseTime(bad))) << bad;
  }
}

TEST(Rfc3339, TimesBeyondTheClockStayOnTheirSide) {
  const auto now = std::chrono::system_clock::now();
  // Long-lived tokens: still in the future, not wrapped into the past.
  for (const char* future : {"9999-12-31T23:59:59Z", "3000-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    auto t = parseRfc3339(future);
    ASSERT_TRUE(t) << future;
    EXPECT_GT(*t, now) << future;
    EXPECT_FALSE(isZero(*t)) << future;
  }
  for (const char* past : {"1000-06-01T00:00:00Z", "0001-01-01T00:00:01Z", "1677-01-01T00:00:00Z"}) {
    auto t = parseRfc3339(past);
    ASSERT_TRUE(t) << past;
    EXPECT_LT(*t, now) << past;
    EXPECT_FALSE(isZero(*t)) << past;
  }
  // The first instant of year 1 is the usual "no time" of a service: not set.
  EXPECT_TRUE(isZero(parseTime("0001-01-01T00:00:00Z")));
  EXPECT_TRUE(isZero(parseTime("0001-01-01T00:00:00.000Z")));
  // Inside the range nothing changes.
  EXPECT_EQ(formatRfc3339Utc(*parseRfc3339("2200-01-01T00:00:00Z")), "2200-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(*parseRfc3339("1700-01-01T00:00:00Z")), "1700-01-01T00:00:00Z");
}

TEST(TextHelpers, FieldsTrimAndCase) {
  EXPECT_EQ(splitFields("  MachineGuid    REG_SZ   abc \r"), (std::vector<std::string>{"MachineGuid", "REG_SZ", "abc"}));
  EXPECT_EQ(trimSpace(" \t x y \n"), "x y");
  EXPECT_TRUE(equalsFold("APPROVED", "approved"));
  EXPECT_FALSE(equalsFold("approve", "approved"));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

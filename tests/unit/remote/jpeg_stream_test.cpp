#include "remote/jpeg_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_source.hpp"

namespace ostrel::remote {
namespace {

using testing::ScriptedSource;

// A picture as the stream carries it: start marker, body, end marker.
std::string framed(const std::string& body) { return "\xFF\xD8" + body + "\xFF\xD9"; }

// The error of a read that should have failed.
std::string frameError(const Result<std::string>& r) { return r ? "(a picture)" : r.error().message(); }

TEST(RemoteJpegStream, CutsPicturesAtTheirMarkersAcrossAnyChunking) {
  // Bodies hold bytes that look like markers but are not the end: a second
  // start marker (an embedded thumbnail), FF before other bytes, D9 alone.
  const std::string first = framed(std::string("\x01\xFF\xD8\x02\xFF\x00\xD9\xFF\xFF", 9));
  const std::string second = framed("second");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pictures;
  } cases[] = {
      {"two back to back in one chunk", {first + second}, {first, second}},
      {"garbage before the first and between them",
       {std::string("noise\xD8\xFF\x00\xD9", 9) + first + "between\xFF" + second},
       {first, second}},
      // FF FF D8: the picture starts at the FF right before D8.
      {"FF run before the start", {"\xFF\xFF" + second}, {second}},
      {"start marker split across reads", {"junk\xFF", "\xD8second\xFF\xD9"}, {second}},
      {"end marker split across reads", {"\xFF\xD8second\xFF", "\xD9" + first}, {second, first}},
      {"one byte a read",
       [&] {
         std::vector<std::string> bytes;
         for (char c : "x" + first + second) bytes.emplace_back(1, c);
         return bytes;
       }(),
       {first, second}},
      {"the shortest picture", {"\xFF\xD8\xFF\xD9"}, {"\xFF\xD8\xFF\xD9"}},
      {"end of stream in the middle of a picture", {first, "\xFF\xD8partial"}, {first}},
      {"nothing but garbage", {"no picture \xFF here"}, {}},
      {"an empty read ends the stream", {first, "", second}, {first}},
  };
  for (const auto& c : cases) {
    ScriptedSource source(c.chunks);
    BufferedByteReader reader(source);
    for (const auto& want : c.pictures) {
      auto got = readRemoteJPEG(reader);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, want) << c.name;
    }
    auto end = readRemoteJPEG(reader);
    ASSERT_FALSE(end) << c.name << ": a picture more than expected";
    EXPECT_NE(end.error().find<EndOfStream>(), nullptr) << c.name << ": " << end.error().message();
    EXPECT_EQ(end.error().message(), "end of stream") << c.name;
  }
}

TEST(RemoteJpegStream, ReadErrorsComeBackAsTheyAreAndStay) {
  const Error broken("read |0: broken pipe");
  for (const auto& chunks : std::vector<std::vector<std::string>>{{}, {"\xFF\xD8half a picture"}}) {
    ScriptedSource source(chunks, broken);
    BufferedByteReader reader(source);
    auto got = readRemoteJPEG(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read |0: broken pipe");
    EXPECT_EQ(got.error().find<EndOfStream>(), nullptr);
    // A failed stream is not asked again.
    const size_t reads = source.asked.size();
    EXPECT_EQ(frameError(readRemoteJPEG(reader)), "read |0: broken pipe");
    EXPECT_EQ(source.asked.size(), reads);
  }
}

TEST(RemoteJpegStream, PicturesUpToThreeMebibytesPassAndLargerOnesAreRefused) {
  const std::string largest = framed(std::string(kMaxRemoteFrame - 4, 'a'));
  const std::string tooLarge = framed(std::string(kMaxRemoteFrame - 3, 'b'));
  const std::string next = framed("next");
  ASSERT_EQ(largest.size(), 3145728u);
  ASSERT_EQ(tooLarge.size(), 3145729u);

  ScriptedSource source({largest + tooLarge + next});
  BufferedByteReader reader(source);
  auto got = readRemoteJPEG(reader);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, largest);

  auto refused = readRemoteJPEG(reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote frame exceeds size limit");
  // The refused picture's bytes were consumed up to the one that broke the
  // limit (here its last); the stream goes on with the next picture.
  got = readRemoteJPEG(reader);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, next);

  // Without an end marker the picture is refused as soon as it passes the
  // limit, not when the stream ends.
  ScriptedSource endless({"\xFF\xD8" + std::string(kMaxRemoteFrame, 'c')});
  BufferedByteReader endlessReader(endless);
  EXPECT_EQ(frameError(readRemoteJPEG(endlessReader)), "remote frame exceeds size limit");
}

TEST(RemoteJpegStream, ReadsThroughTheBufferAndHandsOutPicturesWithRoomToGrow) {
  const std::string a = framed("first"), b = framed("second");
  ScriptedSource source({"x" + a, b});
  BufferedByteReader reader(source);
  auto first = readRemoteJPEG(reader);
  auto second = readRemoteJPEG(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, a);
  EXPECT_EQ(*second, b);
  EXPECT_GE(first->capacity(), kRemoteFrameReserve);
  // Every read asks for a whole buffer of 128 KiB, never a byte at a time.
  EXPECT_EQ(source.asked, (std::vector<size_t>{131072, 131072}));

  // A buffer smaller than the chunks only takes more reads.
  ScriptedSource small({"x" + a + b});
  BufferedByteReader smallReader(small, 3);
  EXPECT_EQ(readRemoteJPEG(smallReader).value_or(""), a);
  EXPECT_EQ(readRemoteJPEG(smallReader).value_or(""), b);
  EXPECT_EQ(small.asked, std::vector<size_t>(small.asked.size(), 3));
  EXPECT_EQ(small.asked.size(), (1 + a.size() + b.size() + 2) / 3);
}

}  // namespace
}  // namespace ostrel::remote

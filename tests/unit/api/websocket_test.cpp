#include "api/websocket.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ostrel;

TEST(WebSocketAddress, SchemeFollowsTheServiceAndOneSlashJoinsThePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://svc.example/", "/ws/remote/player", "wss://svc.example/ws/remote/player"},
      {"https://svc.example", "/ws/remote/player", "wss://svc.example/ws/remote/player"},
      {"http://127.0.0.1:3000", "/ws/camera", "ws://127.0.0.1:3000/ws/camera"},
      {"http://svc.example/api///", "/ws", "ws://svc.example/api/ws"},
      // Only the whole prefix counts; any other address keeps its scheme.
      {"wss://relay.example//", "/ws", "wss://relay.example/ws"},
      {"ftp://svc.example/", "/ws", "ftp://svc.example/ws"},
      {"httpsvc.example/", "/ws", "httpsvc.example/ws"},
      {"HTTPS://svc.example", "/ws", "HTTPS://svc.example/ws"},
      // The scheme changes before the slashes go: "http://" alone keeps none.
      {"http://", "/ws", "ws:/ws"},
      {"", "/ws", "/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURLFromAPI(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(PreviewFrame, LengthInTwoBigEndianBytesThenIdThenPicture) {
  const std::string jpeg("\xFF\xD8jpeg bytes\x00\xFF\xD9", 15);
  struct Case {
    std::string id;
    unsigned char high, low;
  } cases[] = {
      {"lobby", 0x00, 0x05},
      {"", 0x00, 0x00},
      {std::string(300, 'c'), 0x01, 0x2C},
      {std::string(65535, 'm'), 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    auto frame = previewFrame(c.id, jpeg);
    ASSERT_TRUE(frame) << c.id.size();
    ASSERT_EQ(frame->size(), 2 + c.id.size() + jpeg.size());
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), c.high) << c.id.size();
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), c.low) << c.id.size();
    EXPECT_EQ(frame->substr(2, c.id.size()), c.id);
    EXPECT_EQ(frame->substr(2 + c.id.size()), jpeg);
  }

  auto empty = previewFrame("door", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::string("\x00\x04" "door", 6));

  auto tooLong = previewFrame(std::string(65536, 'x'), jpeg);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("too long"), std::string::npos);
}

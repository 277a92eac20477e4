// Camera previews: the producer socket of each device, the operators' preview
// sockets, the counting of watchers, the watch requests again after the
// producer reconnects, and where frames go (and which are dropped).
#include "preview_relay.hpp"
#include "sockets.hpp"
#include "support/process.hpp"

namespace ostrel::service::testing {
namespace {

using ostrel::testing::eventually;

// A preview frame: the id's length in 2 bytes (big-endian), the id, the JPEG.
std::string frame(const std::string& cameraId, const std::string& jpeg) {
  std::string out;
  out += static_cast<char>(cameraId.size() >> 8);
  out += static_cast<char>(cameraId.size() & 0xff);
  return out + cameraId + jpeg;
}

std::string jpegNamed(const std::string& name) {
  return std::string("\xff\xd8", 2) + name + std::string("\xff\xd9", 2);
}

TEST(PreviewFrame, TheCameraIdIsReadFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> camera;
  };
  const std::string longId(300, 'c');
  const std::vector<Case> cases = {
      {"an id and a picture", frame("door", "JPEG"), "door"},
      {"an id and no picture", frame("door", ""), "door"},
      {"an id of 300 bytes", frame(longId, "J"), longId},
      {"empty", "", std::nullopt},
      {"one byte", std::string(1, '\0'), std::nullopt},
      {"an empty id", frame("", "JPEG"), std::nullopt},
      {"an id that runs past the end", std::string("\x00\x05" "do", 4), std::nullopt},
      {"a length past the end", std::string("\x01\x00" "door", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = previewFrameCamera(c.bytes);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.camera) << c.name;
  }
}

class PreviewRelayTest : public SocketTest {
protected:
  void SetUp() override {
    SocketTest::SetUp();
    start();
    tokenA = pairDevice("dev-a");
    tokenB = pairDevice("dev-b");
  }
  Socket dialProducer(const std::string& deviceToken) { return mustDial("/ws/producer?token=" + formEscape(deviceToken)); }
  std::string operatorPath(const std::string& deviceId, const std::string& t) {
    return "/ws/preview/operator?deviceId=" + formEscape(deviceId) + "&ticket=" + formEscape(t);
  }
  // An operator of the device, once the relay has taken it in (its first
  // message, the cameras, has come).
  Socket dialOperator(const std::string& deviceId) {
    auto ws = mustDial(operatorPath(deviceId, ticket()));
    if (ws) {
      EXPECT_EQ(nextJson(*ws)["type"], "cameras");
    }
    return ws;
  }
  Json producer(const std::string& deviceId) { return admin("GET", "devices/" + deviceId + "/producer").json(); }
  // Waits until the relay counts n watchers of the device's camera.
  bool awaitWatchers(const std::string& deviceId, const std::string& cameraId, int n) {
    return eventually([&] { return producer(deviceId)["watchers"].value(cameraId, 0) == n; });
  }
  static std::string ask(const std::string& type, const std::string& cameraId) {
    return Json{{"type", type}, {"cameraId", cameraId}}.dump();
  }
  static Json camerasNote(std::vector<std::string> cameras, bool connected) {
    return Json{{"type", "cameras"}, {"cameras", cameras}, {"connected", connected}};
  }

  std::string tokenA, tokenB;
};

TEST_F(PreviewRelayTest, TheProducerRegistersItsCamerasAndOperatorsAreTold) {
  EXPECT_EQ(refusedWith("/ws/producer"), 401);
  EXPECT_EQ(refusedWith("/ws/producer?token=made-up"), 401);
  EXPECT_EQ(refusedWith("/ws/preview/operator?deviceId=dev-a"), 401);
  EXPECT_EQ(refusedWith(operatorPath("nobody", ticket())), 404);
  EXPECT_EQ(admin("GET", "devices/nobody/producer").status, 404);

  auto op = mustDial(operatorPath("dev-a", ticket()));
  ASSERT_TRUE(op);
  EXPECT_EQ(nextJson(*op), camerasNote({}, false));
  auto prod = dialProducer(tokenA);
  ASSERT_TRUE(prod);
  EXPECT_EQ(nextJson(*op), camerasNote({}, true));

  ASSERT_TRUE(prod->writeText(R"({"type":"register","cameras":["door","hall"]})"));
  EXPECT_EQ(nextJson(*op), camerasNote({"door", "hall"}, true));
  // What is not a registration changes nothing; an empty list is one.
  for (const char* other : {R"({"type":"register","cameras":"door"})", R"({"type":"hello"})", "not json", "[]"})
    ASSERT_TRUE(prod->writeText(other));
  ASSERT_TRUE(prod->writeText(R"({"type":"register","cameras":[]})"));
  EXPECT_EQ(nextJson(*op), camerasNote({}, true));
  ASSERT_TRUE(prod->writeText(R"({"type":"register","cameras":["door",7,"","door","yard"]})"));
  EXPECT_EQ(nextJson(*op), camerasNote({"door", "yard"}, true));

  Json p = producer("dev-a");
  EXPECT_EQ(p["connected"], true);
  EXPECT_EQ(p["cameras"], Json::array({"door", "yard"}));
  EXPECT_EQ(p["registrations"], 3);
  EXPECT_EQ(p["operators"], 1);

  prod->close();
  EXPECT_EQ(nextJson(*op), camerasNote({"door", "yard"}, false));
  EXPECT_EQ(producer("dev-a")["connected"], false);
  EXPECT_EQ(producer("dev-b")["connected"], false);
}

TEST_F(PreviewRelayTest, TheProducerIsAskedOnTheFirstWatcherAndToldOffAfterTheLast) {
  auto prod = dialProducer(tokenA);
  ASSERT_TRUE(prod);
  auto first = dialOperator("dev-a");
  auto second = dialOperator("dev-a");
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(first->writeText(ask("watch", "door")));
  EXPECT_EQ(nextText(*prod), ask("watch", "door"));
  ASSERT_TRUE(second->writeText(ask("watch", "door")));
  ASSERT_TRUE(first->writeText(ask("watch", "door")));  // already watching
  ASSERT_TRUE(awaitWatchers("dev-a", "door", 2));
  // Nothing came for the second watcher: the next request is the next camera.
  ASSERT_TRUE(first->writeText(ask("watch", "hall")));
  EXPECT_EQ(nextText(*prod), ask("watch", "hall"));

  // One of two leaves the camera: the producer goes on.
  ASSERT_TRUE(first->writeText(ask("unwatch", "door")));
  ASSERT_TRUE(first->writeText(ask("unwatch", "yard")));  // never watched
  ASSERT_TRUE(awaitWatchers("dev-a", "door", 1));
  ASSERT_TRUE(first->writeText(ask("watch", "yard")));
  EXPECT_EQ(nextText(*prod), ask("watch", "yard"));

  // The last one leaves by closing: every camera it alone watched is let go.
  second->close();
  EXPECT_EQ(nextText(*prod), ask("unwatch", "door"));
  first->close();
  EXPECT_EQ(nextText(*prod), ask("unwatch", "hall"));
  EXPECT_EQ(nextText(*prod), ask("unwatch", "yard"));
  EXPECT_TRUE(eventually([&] { return producer("dev-a")["operators"] == 0; }));
  EXPECT_EQ(producer("dev-a")["watchers"], Json::object());
}

TEST_F(PreviewRelayTest, AReconnectedProducerIsAskedAgainForEveryWatchedCamera) {
  auto op = dialOperator("dev-a");
  ASSERT_TRUE(op);
  // Watched while no producer is there: counted, asked for once one comes.
  ASSERT_TRUE(op->writeText(ask("watch", "hall")));
  ASSERT_TRUE(awaitWatchers("dev-a", "hall", 1));
  auto older = dialProducer(tokenA);
  ASSERT_TRUE(older);
  EXPECT_EQ(nextText(*older), ask("watch", "hall"));
  ASSERT_TRUE(op->writeText(ask("watch", "door")));
  EXPECT_EQ(nextText(*older), ask("watch", "door"));

  // A newer connection of the device replaces the older.
  auto newer = dialProducer(tokenA);
  ASSERT_TRUE(newer);
  EXPECT_EQ(nextText(*newer), ask("watch", "door"));
  EXPECT_EQ(nextText(*newer), ask("watch", "hall"));
  EXPECT_EQ(closeCode(*older), 4001);

  // After a plain disconnection too.
  newer->close();
  EXPECT_TRUE(eventually([&] { return producer("dev-a")["connected"] == false; }));
  auto again = dialProducer(tokenA);
  ASSERT_TRUE(again);
  EXPECT_EQ(nextText(*again), ask("watch", "door"));
  EXPECT_EQ(nextText(*again), ask("watch", "hall"));
}

TEST_F(PreviewRelayTest, FramesReachTheWatchersOfThatCameraOfThatDeviceOnly) {
  auto prodA = dialProducer(tokenA);
  auto prodB = dialProducer(tokenB);
  ASSERT_TRUE(prodA && prodB);
  auto doorA = dialOperator("dev-a");
  auto hallA = dialOperator("dev-a");
  auto doorB = dialOperator("dev-b");
  ASSERT_TRUE(doorA && hallA && doorB);
  ASSERT_TRUE(doorA->writeText(ask("watch", "door")));
  ASSERT_TRUE(hallA->writeText(ask("watch", "hall")));
  ASSERT_TRUE(doorB->writeText(ask("watch", "door")));
  EXPECT_EQ(nextText(*prodB), ask("watch", "door"));
  ASSERT_TRUE(awaitWatchers("dev-a", "door", 1));
  ASSERT_TRUE(awaitWatchers("dev-a", "hall", 1));

  clock.advance(std::chrono::seconds(3));
  const std::string doorFrame = frame("door", jpegNamed("a-door-1"));
  ASSERT_TRUE(prodA->writeBinary(doorFrame));
  // Malformed frames are dropped and counted.
  for (const std::string& bad : {std::string(1, '\0'), std::string("\x00\x05" "do", 4), frame("", jpegNamed("x"))})
    ASSERT_TRUE(prodA->writeBinary(bad));
  const std::string hallFrame = frame("hall", jpegNamed("a-hall-1"));
  ASSERT_TRUE(prodA->writeBinary(hallFrame));
  const std::string doorFrame2 = frame("door", jpegNamed("a-door-2"));
  ASSERT_TRUE(prodA->writeBinary(doorFrame2));
  const std::string otherDoor = frame("door", jpegNamed("b-door-1"));
  ASSERT_TRUE(prodB->writeBinary(otherDoor));

  // Each operator gets its own camera's frames, in order, as they were sent.
  EXPECT_EQ(nextBinary(*doorA), doorFrame);
  EXPECT_EQ(nextBinary(*doorA), doorFrame2);
  EXPECT_EQ(nextBinary(*hallA), hallFrame);
  EXPECT_EQ(nextBinary(*doorB), otherDoor);

  Json p = producer("dev-a");
  EXPECT_EQ(p["frames"], (Json{{"door", 2}, {"hall", 1}}));
  EXPECT_EQ(p["lastFrameAt"]["door"], formatRfc3339Utc(clock.now()));
  EXPECT_EQ(p["badFrames"], 3);
  EXPECT_EQ(producer("dev-b")["frames"], (Json{{"door", 1}}));

  // The hall operator saw no door frame: its next frame is the next hall one.
  const std::string hallFrame2 = frame("hall", jpegNamed("a-hall-2"));
  ASSERT_TRUE(prodA->writeBinary(hallFrame2));
  EXPECT_EQ(nextBinary(*hallA), hallFrame2);
}

}  // namespace
}  // namespace ostrel::service::testing

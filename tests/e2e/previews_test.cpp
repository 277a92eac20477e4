// Camera posters and live previews end to end: the real player runs the
// sample detector for two cameras assigned at the local service; an operator
// socket on the service's preview relay watches one camera and gets its
// pictures, then stops watching and the pictures stop; and each camera's
// poster arrives as a camera snapshot (the poster period shortened by the
// test setting).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/websocket_client.hpp"
#include "config/config.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "vision/jpeg_shrink.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A name of its own: players started by other tests stop the "detect.py"
// processes they find as left over from an earlier run.
constexpr const char* kDetectorName = "preview_e2e_detector.py";

// One preview frame as it travels: the camera id (its length in two bytes
// first) and the JPEG.
struct PreviewPicture {
  std::string cameraId;
  std::string jpeg;
};

std::optional<PreviewPicture> splitFrame(const std::string& data) {
  if (data.size() < 2) return std::nullopt;
  const size_t n = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
  if (data.size() < 2 + n) return std::nullopt;
  return PreviewPicture{data.substr(2, n), data.substr(2 + n)};
}

// The operator's side of the preview relay for one device.
class Operator {
public:
  Operator(const LocalService& service, const std::string& deviceId) {
    long status = 0;
    const Json ticket = service.send("POST", "/admin/ws-ticket", Json::object(), &status);
    EXPECT_EQ(status, 200) << ticket.dump();
    const std::string address = "ws://127.0.0.1:" + std::to_string(service.port()) +
                                "/ws/preview/operator?deviceId=" + deviceId +
                                "&ticket=" + ticket.value("ticket", std::string());
    auto ws = WebSocket::dial(life_, address, 10s, {});
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    if (ws) ws_ = std::move(*ws);
  }
  ~Operator() {
    life_.cancel();
    ws_.reset();
  }
  bool open() const { return ws_ != nullptr; }
  bool send(const Json& message) { return ws_ && ws_->writeText(message.dump()).has_value(); }
  // The next picture, keeping the camera lists met on the way; none when
  // the connection ends (the test's guard ends it at the latest).
  std::optional<PreviewPicture> nextPicture() {
    while (ws_) {
      auto m = ws_->read();
      if (!m) return std::nullopt;
      if (m->binary) return splitFrame(m->data);
      auto j = parseFirstJson(m->data);
      if (j && j->is_object() && j->value("type", "") == "cameras") cameraLists_.push_back(*j);
    }
    return std::nullopt;
  }
  const std::vector<Json>& cameraLists() const { return cameraLists_; }

private:
  // A guard against a hang: ending it closes the socket, which ends a read.
  const Context life_ = Context::background().withTimeout(240s);
  std::unique_ptr<WebSocket> ws_;
  std::vector<Json> cameraLists_;
};

Json cameraList(const fs::path& clip, const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(Json{{"id", id}, {"name", id}, {"streamUrl", clip.string()}});
  return list;
}

int64_t producerFrames(const LocalService& service, const std::string& deviceId, const std::string& cameraId) {
  const Json p = service.get("/admin/devices/" + deviceId + "/producer");
  if (!p.is_object() || !p.contains("frames") || !p["frames"].is_object()) return 0;
  return p["frames"].value(cameraId, int64_t{0});
}

TEST(PreviewsE2E, AWatchedCameraStreamsUntilUnwatchedAndEveryCameraGetsPosters) {
  TempDir dir("previews-e2e");
  const fs::path clip = dir.path() / "camera-clip.mp4";
  auto made = runCmdOutput({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                            "-t", "3", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made) << made.error().message();
  const fs::path script = dir.path() / kDetectorName;
  fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "vision" / "detect.py", script);

  LocalService service(dir.path(), {"--auto-approve"});
  ASSERT_TRUE(service.started()) << service.output();
  const std::string deviceId = "device-previews-e2e-" + std::to_string(::getpid());
  long status = 0;
  service.send("PUT", "/admin/cameras", Json{{"deviceId", deviceId}, {"cameras", cameraList(clip, {"door", "hall"})}},
               &status);
  ASSERT_EQ(status, 200);

  const fs::path cfg = dir.path() / "config.json";
  const fs::path cache = dir.path() / "cache";
  writeText(cfg, Json{{"apiBaseUrl", service.url()},
                      {"renderer", "console"},
                      {"deviceId", deviceId},
                      {"deviceName", "Previews e2e"},
                      {"heartbeatIntervalSeconds", 5},
                      {"healthIntervalSeconds", 60},
                      {"commandIntervalSeconds", 5},
                      {"playlistIntervalSeconds", 30},
                      {"pythonPath", "/usr/bin/python3"},
                      {"visionScript", script.string()},
                      {"cacheDir", cache.string()}}
                     .dump(2));
  auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                      {"ProgramData", (dir.path() / "pd").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                      {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())},
                      {"OSTREL_TEST_POSTER_PERIOD_SECONDS", "2"}});
  env.erase("DISPLAY");
  ChildProcess player({OSTREL_PLAYER_BIN}, env, dir.path());
  ASSERT_TRUE(eventually([&] { return !readAll(cache / "detector-door.port").empty() &&
                                      !readAll(cache / "detector-hall.port").empty(); },
                         180s))
      << player.out();

  // The producer is connected and has registered both cameras.
  ASSERT_TRUE(eventually(
      [&] {
        const Json p = service.get("/admin/devices/" + deviceId + "/producer");
        return p.is_object() && p.value("connected", false) && p["cameras"].is_array() && p["cameras"].size() == 2;
      },
      120s, 200ms))
      << service.get("/admin/devices/" + deviceId + "/producer").dump() << player.out();

  // Posters: each camera's newest picture is uploaded as its snapshot.
  ASSERT_TRUE(eventually(
      [&] {
        std::map<std::string, int> per;
        const Json snaps = service.get("/admin/camera-snapshots?deviceId=" + deviceId);
        if (!snaps.is_object() || !snaps["camera-snapshots"].is_array()) return false;
        for (const auto& s : snaps["camera-snapshots"]) ++per[s["data"].value("cameraId", "")];
        return per["door"] >= 2 && per["hall"] >= 2;
      },
      120s, 200ms))
      << service.get("/admin/camera-snapshots?deviceId=" + deviceId).dump() << player.out();

  Operator op(service, deviceId);
  ASSERT_TRUE(op.open());
  ASSERT_TRUE(op.send(Json{{"type", "watch"}, {"cameraId", "door"}}));
  for (int i = 0; i < 5; ++i) {
    auto pic = op.nextPicture();
    ASSERT_TRUE(pic) << "picture " << i << player.out();
    ASSERT_EQ(pic->cameraId, "door");
    ASSERT_TRUE(pic->jpeg.starts_with("\xFF\xD8"));
    EXPECT_EQ(vision::jpegSize(pic->jpeg).value_or(std::pair{0, 0}), (std::pair{320, 240}));
  }
  ASSERT_FALSE(op.cameraLists().empty());
  EXPECT_TRUE(op.cameraLists().back().value("connected", false)) << op.cameraLists().back().dump();
  EXPECT_GE(producerFrames(service, deviceId, "door"), 5);

  // Unwatch the door, then watch the hall: the relay tells the player in
  // that order, so once the hall's pictures come, the door's stream has
  // ended, and the hall's pictures are the clock by which the door's count
  // is seen to stand still.
  ASSERT_TRUE(op.send(Json{{"type", "unwatch"}, {"cameraId", "door"}}));
  ASSERT_TRUE(op.send(Json{{"type", "watch"}, {"cameraId", "hall"}}));
  std::optional<PreviewPicture> pic;
  do {
    pic = op.nextPicture();
    ASSERT_TRUE(pic) << player.out();
  } while (pic->cameraId == "door");
  ASSERT_EQ(pic->cameraId, "hall");
  const int64_t doorFrames = producerFrames(service, deviceId, "door");
  for (int i = 0; i < 12; ++i) {
    pic = op.nextPicture();
    ASSERT_TRUE(pic) << player.out();
    EXPECT_EQ(pic->cameraId, "hall");
  }
  EXPECT_EQ(producerFrames(service, deviceId, "door"), doorFrames);
  EXPECT_GE(producerFrames(service, deviceId, "hall"), 13);

  // The device's token is in the producer's address: never in the log.
  const std::string token = loadConfig(cfg.string()).value_or(Config{}).token;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(player.out().find(token), std::string::npos);

  player.signal(SIGTERM);
  ASSERT_TRUE(player.waitExit(60s)) << player.out();
  EXPECT_TRUE(eventually(
      [&] { return !service.get("/admin/devices/" + deviceId + "/producer").value("connected", true); }, 60s))
      << service.get("/admin/devices/" + deviceId + "/producer").dump();
}

}  // namespace

// A camera snapshot queued on the dashboard, end to end: the real player
// grabs a frame, shrinks it and uploads it to the real local service, which
// stores it. The frame comes from an ffmpeg stand-in in the player's own
// ffmpeg place, or from Debian's ffmpeg pulling a live RTSP camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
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

// The local service and a paired player whose command poll runs every second.
class CameraE2E : public ::testing::Test {
protected:
  void SetUp() override {
    service_.emplace(dir_.path(), std::vector<std::string>{"--auto-approve"});
    ASSERT_TRUE(service_->started()) << service_->output();
  }

  void startPlayer() {
    const fs::path cfg = dir_.path() / "config.json";
    writeText(cfg, Json{{"apiBaseUrl", service_->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId_},
                        {"deviceName", "Camera e2e"},
                        {"commandIntervalSeconds", 1},
                        {"heartbeatIntervalSeconds", 5},
                        {"cacheDir", (dir_.path() / "cache").string()}}
                       .dump(2));
    auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                        {"ProgramData", programData().string()},
                        {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                        {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())}});
    env.erase("DISPLAY");
    player_.emplace(std::vector<std::string>{build::playerBin()}, env, dir_.path());
    ASSERT_TRUE(eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s))
        << player_->out();
  }

  void TearDown() override {
    if (!player_) return;
    player_->signal(SIGTERM);
    player_->waitExit(15s);
  }

  fs::path programData() const { return dir_.path() / "pd"; }

  // Queues CAMERA_SNAPSHOT and returns the player's final report.
  Json snapshot(const std::string& cameraId, const std::string& streamUrl, std::chrono::seconds limit = 60s) {
    long status = 0;
    Json queued = service_->send(
        "POST", "/admin/commands",
        {{"deviceId", deviceId_},
         {"type", "CAMERA_SNAPSHOT"},
         {"payload", {{"cameraId", cameraId}, {"streamUrl", streamUrl}}}},
        &status);
    if (status != 200) return Json{{"queue", queued}};
    const std::string id = queued["commands"][0].get<std::string>();
    Json done;
    eventually(
        [&] {
          done = service_->get("/admin/commands/" + id);
          const std::string st = done.is_object() ? done.value("status", "") : "";
          return st == "COMPLETED" || st == "FAILED";
        },
        limit, 100ms);
    return done.is_object() && done.contains("reports") && !done["reports"].empty() ? done["reports"].back() : Json{};
  }

  // The size of the one snapshot the service stored.
  std::optional<std::pair<int, int>> storedSnapshotSize(const std::string& cameraId) {
    Json snaps = service_->get("/admin/camera-snapshots?deviceId=" + deviceId_);
    if (!snaps.is_object() || snaps["camera-snapshots"].size() != 1) {
      ADD_FAILURE() << snaps.dump();
      return std::nullopt;
    }
    const Json& rec = snaps["camera-snapshots"][0];
    EXPECT_EQ(rec["data"]["cameraId"], cameraId);
    HttpRequest get;
    get.url = service_->url() + "/admin/camera-snapshots/" + rec["id"].get<std::string>();
    auto image = httpDo(get);
    if (!image || image->status != 200) return std::nullopt;
    auto size = vision::jpegSize(image->body);
    if (!size) return std::nullopt;
    return *size;
  }

  TempDir dir_{"camera-e2e"};
  const std::string deviceId_ = "camera-e2e-" + std::to_string(::getpid());
  std::optional<LocalService> service_;
  std::optional<ChildProcess> player_;
};

// A camera on RTSP: a live one served by GStreamer, or (with no size) one
// that answers every request and then never sends a frame.
class RtspCamera {
public:
  RtspCamera(const fs::path& dir, std::optional<std::pair<int, int>> size) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  (fs::path(build::sourceDir()) / "tests/e2e/tools/rtsp_test_source.py").string()};
    if (size) {
      args.push_back(std::to_string(size->first));
      args.push_back(std::to_string(size->second));
    } else {
      args.push_back("--stall");
    }
    proc_.emplace(args, baseEnv({}), dir);
    if (proc_->waitForOutput("rtsp ready ", 60s)) {
      const std::string out = proc_->out();
      const size_t at = out.find("rtsp ready ") + 11;
      url_ = out.substr(at, out.find('\n', at) - at);
    }
  }
  const std::string& url() const { return url_; }
  std::string output() const { return proc_->out() + proc_->err(); }

private:
  std::optional<ChildProcess> proc_;
  std::string url_;
};

TEST_F(CameraE2E, SnapshotCommandStoresAShrunkFrameAtTheService) {
  // A 2400x1200 picture: too wide, so it arrives halved.
  vision::Image img{2400, 1200, std::vector<uint8_t>(2400 * 1200 * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>((i / 4) % 2400 / 10);
  auto jpeg = vision::encodeJpeg(img, 90);
  ASSERT_TRUE(jpeg);
  writeText(dir_.path() / "frame.jpg", *jpeg);
  const fs::path fakeFfmpeg = programData() / "OstrelPlayer" / "bin" / "ffmpeg";
  writeText(fakeFfmpeg,
            "#!/bin/sh\necho \"$*\" >> " + (dir_.path() / "ffmpeg.log").string() +
                "\nfor last; do :; done\ncp " + (dir_.path() / "frame.jpg").string() + " \"$last\"\n",
            fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(startPlayer());

  Json report = snapshot("lobby-cam", "rtsp://127.0.0.1:8554/lobby");
  ASSERT_EQ(report["status"], "COMPLETED") << report.dump() << player_->out();
  EXPECT_EQ(report["result"], Json({{"uploaded", true}, {"detail", std::to_string(jpeg->size()) + " bytes uploaded"}}));
  EXPECT_NE(readAll(dir_.path() / "ffmpeg.log").find("-nostdin -rtsp_transport tcp -i rtsp://127.0.0.1:8554/lobby"),
            std::string::npos)
      << readAll(dir_.path() / "ffmpeg.log");
  EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "camera-frame.jpg"));
  EXPECT_EQ(storedSnapshotSize("lobby-cam"), (std::pair{1200, 600}));
}

// Debian's ffmpeg pulls one frame from a live RTSP camera; 1920 pixels is
// wider than the service takes, so the stored frame is 960 wide.
TEST_F(CameraE2E, SnapshotFromALiveRtspCamera) {
  RtspCamera camera(dir_.path(), std::pair{1920, 1080});
  ASSERT_FALSE(camera.url().empty()) << camera.output();
  ASSERT_NO_FATAL_FAILURE(startPlayer());

  Json report = snapshot("entrance", camera.url());
  ASSERT_EQ(report["status"], "COMPLETED") << report.dump() << player_->out() << camera.output();
  EXPECT_EQ(report["result"]["uploaded"], true);
  EXPECT_EQ(storedSnapshotSize("entrance"), (std::pair{960, 540}));
  EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "camera-frame.jpg"));
}

// A camera that answers the whole handshake and then sends nothing: the grab ends
// at its time limit with one clear failure, and no ffmpeg is left behind.
TEST_F(CameraE2E, StalledRtspCameraFailsTheSnapshotAtTheGrabLimit) {
  RtspCamera camera(dir_.path(), std::nullopt);
  ASSERT_FALSE(camera.url().empty()) << camera.output();
  ASSERT_NO_FATAL_FAILURE(startPlayer());

  Json report = snapshot("stalled", camera.url(), 120s);
  ASSERT_EQ(report["status"], "FAILED") << report.dump() << player_->out() << camera.output();
  EXPECT_NE(report.dump().find("frame grab timed out after 15s"), std::string::npos) << report.dump();
  EXPECT_TRUE(eventually([&] { return runCmdOutput({"pgrep", "-f", "--", camera.url()}).value_or("").empty(); }, 30s));
  Json snaps = service_->get("/admin/camera-snapshots?deviceId=" + deviceId_);
  EXPECT_TRUE(snaps["camera-snapshots"].empty()) << snaps.dump();
}

}  // namespace

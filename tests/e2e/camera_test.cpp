// A camera snapshot queued on the dashboard, end to end: the real player
// grabs a frame with an ffmpeg stand-in (in the player's own ffmpeg place,
// writing a real JPEG wider than the service takes), shrinks it and uploads
// it to the real local service, which stores it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "vision/jpeg_shrink.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CameraE2E, SnapshotCommandStoresAShrunkFrameAtTheService) {
  TempDir dir{"camera-e2e"};
  LocalService service(dir.path(), {"--auto-approve"});
  ASSERT_TRUE(service.started()) << service.output();

  // A 2400x1200 picture: too wide, so it arrives halved.
  vision::Image img{2400, 1200, std::vector<uint8_t>(2400 * 1200 * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>((i / 4) % 2400 / 10);
  auto jpeg = vision::encodeJpeg(img, 90);
  ASSERT_TRUE(jpeg);
  writeText(dir.path() / "frame.jpg", *jpeg);
  const fs::path programData = dir.path() / "pd";
  const fs::path fakeFfmpeg = programData / "OstrelPlayer" / "bin" / "ffmpeg";
  writeText(fakeFfmpeg,
            "#!/bin/sh\necho \"$*\" >> " + (dir.path() / "ffmpeg.log").string() +
                "\nfor last; do :; done\ncp " + (dir.path() / "frame.jpg").string() + " \"$last\"\n",
            fs::perms::owner_all);

  const std::string deviceId = "camera-e2e-" + std::to_string(::getpid());
  const fs::path cfg = dir.path() / "config.json";
  writeText(cfg, Json{{"apiBaseUrl", service.url()},
                      {"renderer", "console"},
                      {"deviceId", deviceId},
                      {"deviceName", "Camera e2e"},
                      {"commandIntervalSeconds", 1},
                      {"heartbeatIntervalSeconds", 5},
                      {"cacheDir", (dir.path() / "cache").string()}}
                     .dump(2));
  auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                      {"ProgramData", programData.string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                      {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())}});
  env.erase("DISPLAY");
  ChildProcess player({build::playerBin()}, env, dir.path());
  struct Stop {
    ChildProcess& p;
    ~Stop() {
      p.signal(SIGTERM);
      p.waitExit(15s);
    }
  } stop{player};
  ASSERT_TRUE(eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s))
      << player.out();

  long status = 0;
  Json queued = service.send("POST", "/admin/commands",
                             {{"deviceId", deviceId},
                              {"type", "CAMERA_SNAPSHOT"},
                              {"payload", {{"cameraId", "lobby-cam"}, {"streamUrl", "rtsp://127.0.0.1:8554/lobby"}}}},
                             &status);
  ASSERT_EQ(status, 200) << queued.dump();
  const std::string id = queued["commands"][0].get<std::string>();
  Json done;
  ASSERT_TRUE(eventually(
      [&] {
        done = service.get("/admin/commands/" + id);
        const std::string st = done.is_object() ? done.value("status", "") : "";
        return st == "COMPLETED" || st == "FAILED";
      },
      60s, 100ms))
      << player.out();
  Json report = done["reports"].back();
  ASSERT_EQ(report["status"], "COMPLETED") << report.dump() << player.out();
  EXPECT_EQ(report["result"], Json({{"uploaded", true}, {"detail", std::to_string(jpeg->size()) + " bytes uploaded"}}));
  EXPECT_NE(readAll(dir.path() / "ffmpeg.log").find("-nostdin -rtsp_transport tcp -i rtsp://127.0.0.1:8554/lobby"),
            std::string::npos)
      << readAll(dir.path() / "ffmpeg.log");
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "camera-frame.jpg"));

  Json snaps = service.get("/admin/camera-snapshots?deviceId=" + deviceId);
  ASSERT_TRUE(snaps.is_object() && snaps["camera-snapshots"].size() == 1) << snaps.dump();
  const Json& rec = snaps["camera-snapshots"][0];
  EXPECT_EQ(rec["data"]["cameraId"], "lobby-cam");
  HttpRequest get;
  get.url = service.url() + "/admin/camera-snapshots/" + rec["id"].get<std::string>();
  auto image = httpDo(get);
  ASSERT_TRUE(image && image->status == 200);
  auto size = vision::jpegSize(image->body);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{1200, 600}));
}

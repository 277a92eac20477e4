// People counting end to end: a camera that the operator assigns to the
// device at the local service leads the real player to start the sample
// detector (vision/detect.py beside the executable) for it, whose counts the
// service's admin interface then shows; stopping the player stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/proc.hpp"
#include "config/config.hpp"
#include "platform/processes.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Processes whose command line names text (the test's own clip: no other
// test's detector has it).
std::vector<long> detectorsUsing(const std::string& text) {
  std::vector<long> out;
  for (const auto& p : platform::listProcesses("/proc", {.cmdline = true})) {
    std::string line;
    for (const auto& a : p.cmdline) line += a + " ";
    if (line.find("detect.py") != std::string::npos && readAll("/proc/" + std::to_string(p.pid) + "/environ")
                                                               .find(text) != std::string::npos)
      out.push_back(p.pid);
  }
  return out;
}

TEST(VisionE2E, AssignedCameraRunsTheSampleDetectorAndItsCountsReachTheService) {
  TempDir dir("vision-e2e");
  const fs::path clip = dir.path() / "camera-clip.mp4";
  auto made = runCmdOutput({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                            "-t", "3", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made) << made.error().message();

  LocalService service(dir.path(), {"--auto-approve"});
  ASSERT_TRUE(service.started()) << service.output();
  const std::string deviceId = "device-vision-e2e-" + std::to_string(::getpid());
  long status = 0;
  service.send("PUT", "/admin/cameras",
               Json{{"deviceId", deviceId},
                    {"cameras", Json::array({Json{{"id", "door"}, {"name", "Door"}, {"streamUrl", clip.string()}}})}},
               &status);
  ASSERT_EQ(status, 200);

  const fs::path cfg = dir.path() / "config.json";
  const fs::path cache = dir.path() / "cache";
  writeText(cfg, Json{{"apiBaseUrl", service.url()},
                      {"renderer", "console"},
                      {"deviceId", deviceId},
                      {"deviceName", "Vision e2e"},
                      {"heartbeatIntervalSeconds", 5},
                      {"healthIntervalSeconds", 60},
                      {"commandIntervalSeconds", 5},
                      {"playlistIntervalSeconds", 30},
                      // Debian's interpreter, which python3-opencv belongs to.
                      {"pythonPath", "/usr/bin/python3"},
                      {"cacheDir", cache.string()}}
                     .dump(2));
  auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                      {"ProgramData", (dir.path() / "pd").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                      {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())}});
  env.erase("DISPLAY");
  ChildProcess player({OSTREL_PLAYER_BIN}, env, dir.path());

  ASSERT_TRUE(player.waitForOutput("vision: detector ready (/usr/bin/python3)", 120s)) << player.out();
  ASSERT_TRUE(player.waitForOutput("vision: starting detector for camera door (source " + clip.string() + ")", 120s))
      << player.out();
  const fs::path portFile = cache / "detector-door.port";
  ASSERT_TRUE(eventually([&] { return !readAll(portFile).empty(); }, 120s)) << player.out();
  EXPECT_FALSE(detectorsUsing(clip.string()).empty());

  // The detector's counts, as the operator sees them.
  Json counts;
  ASSERT_TRUE(eventually(
      [&] {
        counts = service.get("/admin/vision-counts?deviceId=" + deviceId);
        return counts.is_object() && !counts["counts"].empty();
      },
      120s, 200ms))
      << player.out();
  EXPECT_EQ(counts["counts"][0]["cameraId"], "door");
  EXPECT_EQ(counts["counts"][0]["deviceId"], deviceId);
  EXPECT_TRUE(counts["counts"][0]["count"].is_number_integer());
  // The device's token travels to the detector, never into the log.
  const std::string token = loadConfig(cfg.string()).value_or(Config{}).token;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(player.out().find(token), std::string::npos);

  // Stopping the player stops its detector and removes the port file.
  player.signal(SIGTERM);
  ASSERT_TRUE(player.waitExit(60s)) << player.out();
  EXPECT_TRUE(eventually([&] { return detectorsUsing(clip.string()).empty(); }, 30s));
  EXPECT_FALSE(fs::exists(portFile));
}

}  // namespace

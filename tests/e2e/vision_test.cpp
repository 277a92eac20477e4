// People counting end to end: a camera that the operator assigns to the
// device at the local service leads the real player to start the sample
// detector (vision/detect.py) for it, whose counts the
// service's admin interface then shows. A snapshot of that camera comes from
// its detector; a killed detector comes back; removing a camera at the service
// stops its detector, and stopping the player stops the rest.
//
// The detector runs under a name of its own: every player stops the
// "detect.py" processes it finds when it starts, as left over from an
// earlier run, and other tests start players beside this one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "config/config.hpp"
#include "platform/processes.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "vision/jpeg_shrink.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDetectorName = "vision_e2e_detector.py";

// The detectors for one camera of this test: their environment names the
// test's own clip (no other test's detector has it) and the camera.
std::vector<long> detectorsFor(const fs::path& clip, const std::string& cameraId) {
  std::vector<long> out;
  for (const auto& p : platform::listProcesses("/proc", {.cmdline = true})) {
    std::string line;
    for (const auto& a : p.cmdline) line += a + " ";
    if (line.find(kDetectorName) == std::string::npos) continue;
    const std::string env = readAll("/proc/" + std::to_string(p.pid) + "/environ");
    if (env.find(clip.string()) != std::string::npos &&
        env.find(std::string("ZARNITH_CAMERA_ID=") + cameraId + '\0') != std::string::npos)
      out.push_back(p.pid);
  }
  return out;
}

Json cameraList(const fs::path& clip, const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(Json{{"id", id}, {"name", id}, {"streamUrl", clip.string()}});
  return list;
}

TEST(VisionE2E, AssignedCameraRunsTheSampleDetectorAndItsCountsReachTheService) {
  TempDir dir("vision-e2e");
  const fs::path clip = dir.path() / "camera-clip.mp4";
  auto made = runCmdOutput({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                            "-t", "3", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made) << made.error().message();

  const fs::path script = dir.path() / kDetectorName;
  fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "vision" / "detect.py", script);
  LocalService service(dir.path(), {"--auto-approve"});
  ASSERT_TRUE(service.started()) << service.output();
  const std::string deviceId = "device-vision-e2e-" + std::to_string(::getpid());
  long status = 0;
  service.send("PUT", "/admin/cameras", Json{{"deviceId", deviceId}, {"cameras", cameraList(clip, {"door", "hall"})}},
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
                      {"visionScript", script.string()},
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
  const fs::path hallPortFile = cache / "detector-hall.port";
  ASSERT_TRUE(eventually([&] { return !readAll(portFile).empty() && !readAll(hallPortFile).empty(); }, 120s))
      << player.out();
  ASSERT_EQ(detectorsFor(clip, "door").size(), 1u);
  EXPECT_EQ(detectorsFor(clip, "hall").size(), 1u);

  // The detectors' counts, as the operator sees them: both cameras, each
  // in the order of its id (either detector may report first).
  Json counts;
  ASSERT_TRUE(eventually(
      [&] {
        counts = service.get("/admin/vision-counts?deviceId=" + deviceId);
        return counts.is_object() && counts["counts"].size() == 2;
      },
      120s, 200ms))
      << counts.dump() << player.out();
  EXPECT_EQ(counts["counts"][0]["cameraId"], "door");
  EXPECT_EQ(counts["counts"][1]["cameraId"], "hall");
  EXPECT_EQ(counts["counts"][0]["deviceId"], deviceId);
  EXPECT_TRUE(counts["counts"][0]["count"].is_number_integer());
  // The device's token travels to the detector, never into the log.
  const std::string token = loadConfig(cfg.string()).value_or(Config{}).token;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(player.out().find(token), std::string::npos);

  // A snapshot of a counted camera is the detector's own frame, at the
  // clip's size.
  Json queued = service.send("POST", "/admin/commands",
                             {{"deviceId", deviceId}, {"type", "CAMERA_SNAPSHOT"}, {"payload", {{"cameraId", "door"}, {"streamUrl", clip.string()}}}},
                             &status);
  ASSERT_EQ(status, 200) << queued.dump();
  const std::string commandId = queued["commands"][0].get<std::string>();
  Json done;
  ASSERT_TRUE(eventually(
      [&] {
        done = service.get("/admin/commands/" + commandId);
        const std::string st = done.is_object() ? done.value("status", "") : "";
        return st == "COMPLETED" || st == "FAILED";
      },
      120s, 200ms))
      << player.out();
  const Json report = done["reports"].back();
  ASSERT_EQ(report["status"], "COMPLETED") << report.dump() << player.out();
  EXPECT_TRUE(report["result"]["detail"].get<std::string>().starts_with("detector frame (")) << report.dump();
  Json snaps = service.get("/admin/camera-snapshots?deviceId=" + deviceId);
  ASSERT_EQ(snaps["camera-snapshots"].size(), 1u) << snaps.dump();
  HttpRequest get;
  get.url = service.url() + "/admin/camera-snapshots/" + snaps["camera-snapshots"][0]["id"].get<std::string>();
  auto image = httpDo(get);
  ASSERT_TRUE(image && image->status == 200);
  EXPECT_EQ(vision::jpegSize(image->body).value_or(std::pair{0, 0}), (std::pair{320, 240}));

  // A detector that dies is started again.
  const long first = detectorsFor(clip, "door").front();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(player.waitForOutput("vision: detector for camera door exited (", 60s)) << player.out();
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<long> now = detectorsFor(clip, "door");
        return now.size() == 1 && now[0] != first;
      },
      60s))
      << player.out();

  // A camera removed at the service loses its detector and port file at the
  // next vision pass; the other camera's detector runs on.
  service.send("PUT", "/admin/cameras", Json{{"deviceId", deviceId}, {"cameras", cameraList(clip, {"door"})}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(eventually([&] { return detectorsFor(clip, "hall").empty() && !fs::exists(hallPortFile); }, 120s))
      << player.out();
  // The reconcile left it alone: every start of the door's detector after
  // the first follows an exit of its own (a detector may still die by
  // itself on a loaded machine, and is then started again).
  auto count = [&](const std::string& text) {
    const std::string out = player.out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_LE(count("vision: starting detector for camera door "),
            count("vision: detector for camera door exited (") + 1)
      << player.out();
  EXPECT_TRUE(eventually([&] { return detectorsFor(clip, "door").size() == 1; }, 60s)) << player.out();

  // Stopping the player stops its detector and removes the port file.
  player.signal(SIGTERM);
  ASSERT_TRUE(player.waitExit(60s)) << player.out();
  EXPECT_TRUE(eventually([&] { return detectorsFor(clip, "door").empty(); }, 30s));
  EXPECT_FALSE(fs::exists(portFile));
}

}  // namespace

// Detector sidecars: which runtime starts them, how a pass over the camera
// list starts, keeps, restarts and stops them, the restart back-off, and the
// provisioning of the native detector.
#include "vision/sidecars.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "support/background.hpp"
#include "support/fake_service.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"
#include "support/time_lapse.hpp"
#include "update/download.hpp"

namespace ostrel::vision {
namespace {

using namespace ostrel::testing;
namespace fs = std::filesystem;

// A detector stand-in: it writes the environment it was started with (in
// its order) and its process id, notes each start, and then runs until it
// is killed.
constexpr const char* kFakeDetector = R"(#!/bin/sh
tr '\0' '\n' < /proc/$$/environ > "env-$ZARNITH_CAMERA_ID.txt.tmp" && mv "env-$ZARNITH_CAMERA_ID.txt.tmp" "env-$ZARNITH_CAMERA_ID.txt"
echo start >> "starts-$ZARNITH_CAMERA_ID.log"
echo $$ > "$ZARNITH_PORTFILE.tmp" && mv "$ZARNITH_PORTFILE.tmp" "$ZARNITH_PORTFILE"
exec sleep 300
)";

class FakeActions final : public DeviceActions {
public:
  std::vector<Camera> cameras;
  std::atomic<int> staleDetectorStops{0};
  Result<void> reboot() override { return {}; }
  Result<void> setVolume(int) override { return {}; }
  Result<void> setTimezone(const std::string&) override { return {}; }
  Result<void> syncTime() override { return {}; }
  Result<void> screenPower(bool) override { return {}; }
  Result<void> screenshot(const std::string&) override { return {}; }
  std::vector<Camera> listCameras() override { return cameras; }
  void killTree(long) override {}
  void killStaleFfmpeg() override {}
  void killStaleDetector() override { ++staleDetectorStops; }
};

bool alive(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

class SidecarsTest : public ::testing::Test {
protected:
  SidecarsTest() {
    Config c;
    c.apiBaseUrl = service.url();
    c.cacheDir = (dir.path() / "cache").string();
    fs::create_directories(c.cacheDir);
    config = std::make_unique<ConfigStore>(c, (dir.path() / "config.json").string());
    client = std::make_unique<ApiClient>(service.url());
    writeText(dir.path() / "detector" / "fake.sh", kFakeDetector);
    runtime = DetectorRuntime{.command = "/bin/sh",
                              .args = {(dir.path() / "detector" / "fake.sh").string()},
                              .workDir = (dir.path() / "detector").string()};
  }

  std::unique_ptr<VisionSidecars> make(SidecarOptions o = {}) {
    if (!o.say) o.say = printed.sink();
    if (o.exeDir.empty()) o.exeDir = (dir.path() / "app").string();
    if (o.detectorDest.empty()) o.detectorDest = (dir.path() / "data" / "bin" / "ostrel-detector").string();
    return std::make_unique<VisionSidecars>(
        SidecarDeps{.client = *client,
                    .config = *config,
                    .usableToken =
                        [this]() -> std::optional<std::string> {
                          std::lock_guard lk(tokenMu);
                          if (token.empty()) return std::nullopt;
                          return token;
                        },
                    .invalidateToken = [](const std::string&) {},
                    .actions = actions,
                    .published = published,
                    .clock = clock,
                    .downloadServer = service.url()},
        std::move(o));
  }

  void setToken(std::string t) {
    std::lock_guard lk(tokenMu);
    token = std::move(t);
  }
  fs::path detectorFile(const std::string& name) const { return dir.path() / "detector" / name; }
  std::string portFile(const std::string& id) const { return sidecarPortFile(config->snapshot().cacheDir, id); }
  // The process id a detector wrote into its port file, once it has.
  long detectorPid(const std::string& id) const {
    long pid = 0;
    eventually([&] {
      std::string t = readAll(portFile(id));
      if (t.empty()) return false;
      pid = std::stol(t);
      return true;
    });
    return pid;
  }
  size_t starts(const std::string& id) const { return lines(readAll(detectorFile("starts-" + id + ".log"))).size(); }

  TempDir dir{"vision"};
  FakeService service;
  ManualClock clock;
  FakeActions actions;
  VisionCameras published;
  PrintedLines printed;
  std::unique_ptr<ConfigStore> config;
  std::unique_ptr<ApiClient> client;
  DetectorRuntime runtime;
  std::mutex tokenMu;
  std::string token = "tok-1";
};

TEST(VisionRuntime, FirstMatchWins) {
  TempDir dir("runtime");
  const fs::path exeDir = dir.path() / "app";
  const fs::path visionDir = exeDir / "vision";
  const std::string native = (dir.path() / "data" / "ostrel-detector").string();
  auto onPath = [](std::vector<std::string> names) {
    return [names](const std::string& n) {
      for (const auto& have : names)
        if (have == n) return "/usr/bin/" + n;
      return std::string();
    };
  };
  // Nothing at all: no runtime.
  EXPECT_FALSE(visionRuntime({.exeDir = exeDir.string(), .findProgram = onPath({"python3"})}));
  // A script but no interpreter: none either.
  writeText(visionDir / "detect.py", "print('hi')\n");
  EXPECT_FALSE(visionRuntime({.exeDir = exeDir.string(), .findProgram = onPath({})}));

  const std::string script = (visionDir / "detect.py").string();
  // detect.py with python3 on the search path ("python" missing).
  EXPECT_EQ(visionRuntime({.exeDir = exeDir.string(), .findProgram = onPath({"python3", "py"})}),
            (DetectorRuntime{"/usr/bin/python3", {script}, visionDir.string()}));
  // "python" comes before the others.
  EXPECT_EQ(visionRuntime({.exeDir = exeDir.string(), .findProgram = onPath({"py", "python", "python3"})})->command,
            "/usr/bin/python");
  // The script folder's own environment beats the search path.
  writeText(visionDir / "venv" / "bin" / "python3", "");
  const std::string venv = (visionDir / "venv" / "bin" / "python3").string();
  EXPECT_EQ(bundledVenvPython(visionDir.string()), venv);
  EXPECT_EQ(bundledVenvPython(exeDir.string()), "");
  EXPECT_EQ(visionRuntime({.exeDir = exeDir.string(), .findProgram = onPath({"python3"})}),
            (DetectorRuntime{venv, {script}, visionDir.string()}));
  // The configured interpreter beats the environment.
  EXPECT_EQ(visionRuntime({.pythonPath = "/opt/py/bin/python", .exeDir = exeDir.string()})->command,
            "/opt/py/bin/python");
  // detect_onnx.py comes before detect.py.
  writeText(visionDir / "detect_onnx.py", "");
  EXPECT_EQ(visionRuntime({.exeDir = exeDir.string()})->args,
            std::vector<std::string>{(visionDir / "detect_onnx.py").string()});
  // A configured script must exist; when it does it wins over the folder's.
  EXPECT_FALSE(visionRuntime({.visionScript = (dir.path() / "missing.py").string(), .exeDir = exeDir.string()}));
  writeText(dir.path() / "mine" / "count.py", "");
  const fs::path mine = dir.path() / "mine";
  EXPECT_EQ(visionRuntime({.visionScript = (mine / "count.py").string(),
                           .exeDir = exeDir.string(),
                           .findProgram = onPath({"python3"})}),
            (DetectorRuntime{"/usr/bin/python3", {(mine / "count.py").string()}, mine.string()}));
  // The native detector wins over everything, in its own folder.
  EXPECT_EQ(visionRuntime({.nativeDetector = native, .exeDir = exeDir.string(), .findProgram = onPath({"python3"})}),
            (DetectorRuntime{native, {}, (dir.path() / "data").string()}));
}

TEST(VisionSidecarTexts, EnvironmentPortFileAndSource) {
  EXPECT_EQ(sidecarPortFile("/var/cache/ostrel", "door"), "/var/cache/ostrel/detector-door.port");
  EXPECT_EQ(sidecarEnvironment("http://svc", "tok", "door", "rtsp://cam/1", "/c/detector-door.port", false),
            (std::vector<std::string>{"ZARNITH_API_URL=http://svc", "ZARNITH_DEVICE_TOKEN=tok",
                                      "ZARNITH_CAMERA_ID=door", "ZN_CAMERA_SOURCE=rtsp://cam/1", "ZARNITH_HEADLESS=1",
                                      "ZARNITH_PORTFILE=/c/detector-door.port"}));
  EXPECT_EQ(sidecarEnvironment("u", "t", "c", "0", "p", true).back(), "ZARNITH_DEMOGRAPHICS=1");
  struct Case {
    std::string source, shown;
  } cases[] = {
      {"0", "0"},
      {"rtsp://cam.local:554/stream", "rtsp://cam.local:554/stream"},
      {"rtsp://admin:s3cret@cam.local/stream", "rtsp://admin:***@cam.local/stream"},
      {"rtsp://admin@cam.local/stream", "rtsp://admin@cam.local/stream"},
      {"rtsp://a:b@c@cam.local/x?y=@", "rtsp://a:***@cam.local/x?y=@"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceForLog(c.source), c.shown) << c.source;
#ifndef _WIN32
  EXPECT_EQ(detectorDownloadUrl("http://dl.example/"), "http://dl.example/downloads/deps/ostrel-detector-linux-amd64");
#endif
}

TEST_F(SidecarsTest, ReconcileStartsKeepsRestartsAndStops) {
  actions.cameras = {{.path = "/dev/video0", .name = "Cam A"}, {.path = "/dev/video1", .name = "Cam B"}};
  const std::string cams =
      R"({"cameras":[{"id":"door","streamUrl":"rtsp://admin:s3cret@cam/1","demographics":true},)"
      R"({"id":"lobby","deviceName":"Cam B"},{"id":"../escape","streamUrl":"rtsp://cam/2"}]})";
  service.script("/player/cameras", {{200, cams}});
  auto sidecars = make();
  const Context ctx = Context::background(clock);

  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_EQ(published.ids(), (std::vector<std::string>{"door", "lobby"}));
  const long door = detectorPid("door"), lobby = detectorPid("lobby");
  ASSERT_TRUE(alive(door) && alive(lobby));
  EXPECT_TRUE(printed.has("vision: camera skipped: invalid id \"../escape\"")) << printed.dump();
  EXPECT_TRUE(printed.has("vision: starting detector for camera door (source rtsp://admin:***@cam/1)"))
      << printed.dump();
  EXPECT_TRUE(printed.has("vision: starting detector for camera lobby (source 1)")) << printed.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "detector-..")) << "nothing written outside";

  // The environment: the player's own, then the entries in order.
  ASSERT_TRUE(eventually([&] { return fs::exists(detectorFile("env-lobby.txt")); }));
  auto envOf = [&](const std::string& id) {
    auto all = lines(readAll(detectorFile("env-" + id + ".txt")));
    auto first = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("ZARNITH_API_URL="); });
    return std::vector<std::string>(first, all.end());
  };
  const std::string doorEnv = readAll(detectorFile("env-door.txt"));
  EXPECT_LT(doorEnv.find("PATH="), doorEnv.find("ZARNITH_API_URL=")) << "the player's own environment first";
  EXPECT_EQ(envOf("door"), (std::vector<std::string>{"ZARNITH_API_URL=" + service.url(), "ZARNITH_DEVICE_TOKEN=tok-1",
                                                     "ZARNITH_CAMERA_ID=door",
                                                     "ZN_CAMERA_SOURCE=rtsp://admin:s3cret@cam/1",
                                                     "ZARNITH_HEADLESS=1", "ZARNITH_PORTFILE=" + portFile("door"),
                                                     "ZARNITH_DEMOGRAPHICS=1"}));
  EXPECT_EQ(envOf("lobby"), (std::vector<std::string>{"ZARNITH_API_URL=" + service.url(), "ZARNITH_DEVICE_TOKEN=tok-1",
                                                      "ZARNITH_CAMERA_ID=lobby", "ZN_CAMERA_SOURCE=1",
                                                      "ZARNITH_HEADLESS=1", "ZARNITH_PORTFILE=" + portFile("lobby")}));

  // Unchanged token and sources: the same processes go on.
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_TRUE(alive(door) && alive(lobby));
  EXPECT_EQ(starts("door"), 1u);

  // A failed fetch, and no token at all, change nothing.
  service.script("/player/cameras", {{500, R"({"error":"down"})"}});
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_TRUE(printed.waitForText("vision: camera list error: "));
  setToken("");
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_TRUE(alive(door) && alive(lobby));
  EXPECT_EQ(published.ids(), (std::vector<std::string>{"door", "lobby"}));

  // A renewed token restarts every detector with it.
  setToken("tok-2");
  service.script("/player/cameras", {{200, cams}});
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_TRUE(eventually([&] { return !alive(door) && !alive(lobby); }));
  ASSERT_TRUE(eventually([&] { return starts("door") == 2 && starts("lobby") == 2; }));
  const long door2 = detectorPid("door");
  EXPECT_NE(door2, door);
  EXPECT_TRUE(eventually([&] { return readAll(detectorFile("env-door.txt")).find("ZARNITH_DEVICE_TOKEN=tok-2") !=
                                      std::string::npos; }));

  // A camera removed at the service: its detector stops and its port file goes.
  const long lobby2 = detectorPid("lobby");
  service.script("/player/cameras", {{200, R"({"cameras":[{"id":"door","streamUrl":"rtsp://admin:s3cret@cam/1"}]})"}});
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_FALSE(fs::exists(portFile("lobby")));
  EXPECT_TRUE(eventually([&] { return !alive(lobby2); }));
  EXPECT_TRUE(alive(door2));
  EXPECT_EQ(published.ids(), std::vector<std::string>{"door"});

  sidecars->stopAll();
  EXPECT_TRUE(eventually([&] { return !alive(door2); }));
  EXPECT_FALSE(fs::exists(portFile("door")));
  for (const auto& line : printed.all()) {
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// A hostile list: far too long, with a path-like id, a repeated id and a
// camera without any source. At most kMaxVisionCameras entries count, each
// bad entry is said once (not at every pass), and no file lands outside the
// cache.
TEST_F(SidecarsTest, HostileCameraListIsCutAndItsBadEntriesAreSaidOnce) {
  Json cams = Json::array({Json{{"id", "door"}, {"streamUrl", "rtsp://cam/door"}},
                           Json{{"id", "../x"}, {"streamUrl", "rtsp://cam/x"}},
                           Json{{"id", "door"}, {"streamUrl", "rtsp://cam/other"}},
                           Json{{"id", "lost"}, {"deviceName", "Gone"}}});
  for (int i = 0; cams.size() < 1000; ++i)
    cams.push_back(Json{{"id", "cam-" + std::to_string(i)}, {"streamUrl", "rtsp://cam/" + std::to_string(i)}});
  service.script("/player/cameras", {{200, Json{{"cameras", cams}}.dump()}});
  auto sidecars = make();
  const Context ctx = Context::background(clock);

  std::vector<std::string> expected{"door"};
  for (size_t i = 0; i + 4 < kMaxVisionCameras; ++i) expected.push_back("cam-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  for (int pass = 0; pass < 2; ++pass) sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_EQ(published.ids(), expected);
  ASSERT_TRUE(eventually([&] {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& id) { return starts(id) == 1; });
  }));
  ASSERT_TRUE(eventually([&] { return fs::exists(detectorFile("env-door.txt")); }));
  EXPECT_NE(readAll(detectorFile("env-door.txt")).find("ZN_CAMERA_SOURCE=rtsp://cam/door\n"), std::string::npos)
      << "the first entry of an id wins";
  EXPECT_FALSE(fs::exists(detectorFile("starts-cam-12.log")));

  const std::vector<std::string> said = printed.all();
  for (const std::string line : {
           "vision: camera list has 1000 cameras; counting the first 16",
           "vision: camera skipped: invalid id \"../x\"",
           "vision: camera skipped: duplicate id \"door\"",
           "vision: camera skipped: \"lost\" has no source: no local camera \"Gone\"",
       })
    EXPECT_EQ(std::count(said.begin(), said.end(), line), 1) << line << "\n" << printed.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "x.port"));
  EXPECT_FALSE(fs::exists(dir.path() / "detector-..")) << "nothing written outside";

  // A camera plugged in later is counted, and saying "skipped" starts over
  // when the reason comes back.
  actions.cameras = {{.path = "/dev/video0", .name = "Gone"}};
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_TRUE(eventually([&] { return starts("lost") == 1; }));
  actions.cameras = {};
  sidecars->reconcileVisionSidecars(ctx, runtime);
  sidecars->reconcileVisionSidecars(ctx, runtime);
  EXPECT_EQ(printed.containing("\"lost\" has no source").size(), 2u) << printed.dump();
  sidecars->stopAll();
}

TEST_F(SidecarsTest, ExitedDetectorRestartsWithGrowingDelay) {
  std::atomic<int> runs{0};
  SidecarOptions o;
  o.runProcess = [&](const Context&, const ChildCommand&) -> Result<void> {
    ++runs;
    return fail("exit status 1");
  };
  auto sidecars = make(std::move(o));
  TimeLapse lapse(clock);
  auto sidecar = sidecars->startVisionSidecar(Context::background(clock), runtime, false, "door", "0", "tok-1");
  ASSERT_TRUE(eventually([&] { return runs >= 9; }));
  auto steps = lapse.steps();
  ASSERT_GE(steps.size(), 8u);
  using std::chrono::seconds;
  EXPECT_EQ(std::vector<Duration>(steps.begin(), steps.begin() + 8),
            (std::vector<Duration>{seconds(3), seconds(6), seconds(12), seconds(24), seconds(48), seconds(96),
                                   seconds(96), seconds(96)}));
  EXPECT_TRUE(printed.has("vision: detector for camera door exited (exit status 1); restarting in 3s"));
  EXPECT_TRUE(printed.has("vision: detector for camera door exited (exit status 1); restarting in 1m36s"));
  // Time stands still from here: the stop must end the task by itself.
  lapse.stop();
  sidecar->stop();
  EXPECT_TRUE(sidecar->done());
}

TEST_F(SidecarsTest, LoopStartsDetectorsAndStopsThemAtTheEnd) {
  // The script runtime: a configured script and interpreter.
  config->update([&](Config& c) {
    c.visionScript = runtime.args[0];
    c.pythonPath = "/bin/sh";
  });
  service.script("/player/cameras", {{200, R"({"cameras":[{"id":"door","streamUrl":"rtsp://cam/1"}]})"}});
  published.set({"stale"});
  auto sidecars = make();
  const Context ctx = Context::background(clock);
  auto loop = inBackground([&] { sidecars->visionLoop(ctx); });
  const long pid = detectorPid("door");
  ASSERT_TRUE(alive(pid));
  // The next period keeps it, and says nothing of being ready again.
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(published.ids(), std::vector<std::string>{"door"});
  EXPECT_TRUE(printed.has("vision: detector ready (/bin/sh)")) << printed.dump();
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return service.seen("/player/cameras").size() >= 2; }));
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(printed.containing("detector ready").size(), 1u);
  ctx.cancel();
  ASSERT_TRUE(finishes(loop));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(fs::exists(portFile("door")));
}

TEST_F(SidecarsTest, LoopWithoutRuntimeClearsTheSetAndProvisions) {
  service.script("/downloads/deps/ostrel-detector-linux-amd64.sha256", {{404, "no"}});
  published.set({"door"});
  auto sidecars = make();
  const Context ctx = Context::background(clock);
  auto loop = inBackground([&] { sidecars->visionLoop(ctx); });
  EXPECT_TRUE(eventually([&] { return published.ids().empty(); }));
  EXPECT_TRUE(eventually([&] { return !service.seen("/downloads/deps/ostrel-detector-linux-amd64.sha256").empty(); }));
  EXPECT_TRUE(service.seen("/player/cameras").empty());
  ctx.cancel();
  ASSERT_TRUE(finishes(loop));
}

TEST_F(SidecarsTest, ThreeFailedDownloadsWaitThenGiveUp) {
  const std::string sum = "/downloads/deps/ostrel-detector-linux-amd64.sha256";
  service.script(sum, {{404, "not here"}});
  auto sidecars = make();
  sidecars->kickDetectorProvision();
  // Time stands still until the lapse below starts, so the first task is
  // surely still running (at the latest in its first wait) here.
  sidecars->kickDetectorProvision();  // already running: no second task
  TimeLapse lapse(clock);
  ASSERT_TRUE(printed.waitForText("live counting stays off"));
  EXPECT_TRUE(eventually([&] { return !sidecars->provisioning(); }));
  auto attempts = printed.containing("vision: detector download attempt");
  ASSERT_EQ(attempts.size(), 3u) << printed.dump();
  EXPECT_EQ(attempts[0].rfind("vision: detector download attempt 1/3 failed (fetch checksum: download status 404", 0),
            0u)
      << attempts[0];
  EXPECT_EQ(attempts[2].rfind("vision: detector download attempt 3/3 failed (", 0), 0u);
  EXPECT_EQ(lapse.steps(), (std::vector<Duration>{std::chrono::seconds(15), std::chrono::seconds(30)}));
  EXPECT_EQ(printed.all().back(),
            "vision: detector download failed; live counting stays off (camera capture/preview unaffected)");
  EXPECT_EQ(service.seen(sum).size(), 3u);
}

TEST_F(SidecarsTest, ProvisioningInstallsUpdatesOrLeavesAlone) {
  const std::string path = "/downloads/deps/ostrel-detector-linux-amd64";
  const fs::path dest = dir.path() / "data" / "bin" / "ostrel-detector";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the detector already there
    std::string line;                   // "" : nothing printed
    size_t requests;                    // to the download server
  } cases[] = {
      {"fresh install", std::nullopt, "vision: detector installed - on-device counting is ready", 2},
      {"newer build", std::string("old build"), "vision: detector updated to the latest build", 2},
      {"up to date", std::string("new build"), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest.parent_path());
    if (c.before) writeText(dest, *c.before);
    service.clear();
    service.script(path + ".sha256", {{200, sha256Hex("new build") + "  ostrel-detector\n", "text/plain"}});
    service.script(path, {{200, "new build", "application/octet-stream"}});
    PrintedLines lines;
    SidecarOptions o;
    o.say = lines.sink();
    auto sidecars = make(std::move(o));
    const int stopsBefore = actions.staleDetectorStops;
    sidecars->kickDetectorProvision();
    ASSERT_TRUE(eventually([&] { return !sidecars->provisioning(); }));
    EXPECT_EQ(readAll(dest), "new build");
    EXPECT_EQ(service.seen(path).size() + service.seen(path + ".sha256").size(), c.requests);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.all().empty()) << lines.dump();
      EXPECT_EQ(actions.staleDetectorStops, stopsBefore);
    } else {
      EXPECT_EQ(lines.all(), std::vector<std::string>{c.line});
      EXPECT_EQ(actions.staleDetectorStops, stopsBefore + 1);  // the old one lets go of the file first
      EXPECT_TRUE((fs::status(dest).permissions() & fs::perms::owner_exec) != fs::perms::none);
    }
  }
}

TEST(SidecarPeriod, TheSettingForTestsTakesWholeSecondsUpToTheUsualPeriod) {
  struct Case {
    std::optional<std::string> value;
    Duration period;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {std::nullopt, seconds(30)}, {"2", seconds(2)},   {"1", seconds(1)},   {"30", seconds(30)},
      {"31", seconds(30)},         {"0", seconds(30)},  {"-2", seconds(30)}, {"2s", seconds(30)},
      {"", seconds(30)},
  };
  for (const Case& c : cases) {
    if (c.value) testing::setEnv(kVisionPeriodSetting, *c.value);
    else testing::unsetEnv(kVisionPeriodSetting);
    EXPECT_EQ(systemSidecarOptions().period, c.period) << c.value.value_or("(unset)");
  }
  testing::unsetEnv(kVisionPeriodSetting);
}

}  // namespace
}  // namespace ostrel::vision

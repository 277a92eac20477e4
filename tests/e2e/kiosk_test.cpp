// The kiosk as a viewer and the service see it: the real player, paired with
// the local service, drives real Chromium on a private Xvfb screen. The tests
// look at the screen's pixels and at the reports the service received.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include <turbojpeg.h>

#include "support/build_paths.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1280, kScreenH = 720;
// The playlist check period of the player under test.
constexpr auto kPeriod = 2s;
// The shell page reads playlist.json every 3 seconds; a browser needs a
// moment to draw what it read.
constexpr auto kShellPoll = 3s;
constexpr auto kDrawSlack = 5s;

// Distinct solid colours: each layout fills its canvas with one, and each
// media file is one flat colour, so one pixel tells what is on screen.
constexpr Rgb kRed{200, 30, 30}, kBlue{30, 60, 200}, kMagenta{200, 30, 200};
constexpr Rgb kGreen{30, 200, 60}, kYellow{230, 220, 30}, kBlack{0, 0, 0};
// Sample points: the background far from the media and from the caption (at
// the left, half-way down), once near the middle and once near the bottom
// right corner; and the middle of the media widget (canvas and screen have
// the same size, so no scaling).
constexpr int kBgX = 900, kBgY = 500, kCornerX = 1250, kCornerY = 700, kMediaX = 240, kMediaY = 170;

const std::string kPictureLayout = "red-picture";
const std::string kVideoLayout = "blue-video";

std::string hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

Json layoutRecord(const std::string& name, Rgb background, const std::string& assetId, const std::string& mediaType,
                  int seconds) {
  // A text box over the whole canvas: its background fills the box edge to
  // edge (a shape keeps its proportions and would leave bars in a wide box).
  Json bg{{"id", "background"}, {"type", "TEXT"}, {"x", 0}, {"y", 0}, {"width", kScreenW}, {"height", kScreenH},
          {"zIndex", 0},
          {"configJson", {{"text", name}, {"color", "#ffffff"}, {"fontSize", 36}, {"align", "left"},
                          {"background", hex(background)}}}};
  Json media{{"id", "media"}, {"type", "MEDIA"}, {"x", 80}, {"y", 80}, {"width", 320}, {"height", 180}, {"zIndex", 1},
             {"configJson", {{"assetId", assetId}, {"mediaType", mediaType}, {"fit", "cover"}}}};
  return Json{{"name", name},
              {"canvasWidth", kScreenW},
              {"canvasHeight", kScreenH},
              {"pages", Json::array({Json{{"id", name + "-page"},
                                          {"name", "Only page"},
                                          {"orderIndex", 0},
                                          {"durationSec", seconds},
                                          {"widgets", Json::array({bg, media})}}})}};
}

bool runTool(const std::vector<std::string>& args, const fs::path& workDir) {
  if (args.empty() || args[0].empty()) return false;
  ChildProcess p(args, baseEnv({}), workDir);
  return p.waitExit(60s) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What the screen shows at the two sample points.
struct Seen {
  Rgb bg{-1, -1, -1}, corner{-1, -1, -1}, media{-1, -1, -1};
};

std::string describe(const Seen& s) {
  return "background " + describe(s.bg) + ", corner " + describe(s.corner) + ", media " + describe(s.media);
}

// The layout's colour over the whole screen, and its media in place.
bool fills(const Seen& s, Rgb background) { return near(s.bg, background) && near(s.corner, background); }
bool showsPictureLayout(const Seen& s) { return fills(s, kRed) && near(s.media, kGreen); }
bool showsVideoLayout(const Seen& s) { return fills(s, kBlue) && near(s.media, kYellow); }
bool showsSomeLayout(const Seen& s) { return fills(s, kRed) || fills(s, kBlue); }

class Kiosk : public ::testing::Test {
protected:
  // The picture and the video are made once for all tests of this program.
  static void SetUpTestSuite() {
    media_ = std::make_unique<TempDir>("kiosk-media");
    const fs::path out = media_->path();
    mediaOk_ = runTool({findProgram("convert"), "-size", "320x180", "xc:" + hex(kGreen), (out / "green-picture.png").string()},
                       out) &&
               runTool({findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=0x" + hex(kYellow).substr(1) + ":s=320x180:r=15", "-t", "4", "-c:v", "libvpx",
                        "-b:v", "100k", "-pix_fmt", "yuv420p", "-an", (out / "yellow-video.webm").string()},
                       out);
  }
  static void TearDownTestSuite() { media_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(mediaOk_) << "could not make the test media with ImageMagick and ffmpeg";
    ASSERT_FALSE(findProgram("chromium").empty()) << "chromium is needed on the search path";
  }

  void TearDown() override {
    if (HasFailure() && display_) {
      fs::path keep = fs::temp_directory_path() /
                      ("ostrel-kiosk-failure-" +
                       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");
      display_->savePng(keep);
      std::cerr << "screen at the end of the failed test: " << keep << "\n";
      if (player_) std::cerr << "player output:\n" << player_->out() << "\n";
    }
    if (player_) {
      // A terminated player closes its kiosk itself.
      player_->signal(SIGTERM);
      if (!player_->waitExit(15s)) player_->signal(SIGKILL);
      player_->waitExit(5s);
    }
    // Whatever is left of this test's browser (a player killed hard leaves
    // it running: the browser leads its own process group).
    killProfileProcesses(profileDir());
    eventually([&] { return processesWithArgument(profileDir()).empty(); }, 5s);
    player_.reset();
    service_.reset();
    display_.reset();
  }

  // Content, screen, service and paired player; the picture layout first,
  // then the video layout.
  void start(int pictureSeconds, int videoSeconds) {
    const fs::path content = dir_.path() / "content";
    writeText(content / "layouts" / (kPictureLayout + ".json"),
              layoutRecord(kPictureLayout, kRed, "green-picture", "IMAGE", pictureSeconds).dump(2));
    writeText(content / "layouts" / (kVideoLayout + ".json"),
              layoutRecord(kVideoLayout, kBlue, "yellow-video", "VIDEO", videoSeconds).dump(2));
    writeText(content / "playlist.json",
              Json{{"id", "kiosk-test"},
                   {"name", "Kiosk test"},
                   {"items", Json::array({Json{{"layoutId", kPictureLayout}, {"durationSeconds", pictureSeconds}},
                                          Json{{"layoutId", kVideoLayout}, {"durationSeconds", videoSeconds}}})}}
                  .dump(2));
    writeText(content / "media" / "index.json",
              R"({"assets":[{"id":"green-picture","file":"green-picture.png"},)"
              R"({"id":"yellow-video","file":"yellow-video.webm"}]})");
    for (const char* f : {"green-picture.png", "yellow-video.webm"})
      fs::copy_file(media_->path() / f, content / "media" / f);

    display_ = std::make_unique<VirtualDisplay>(dir_.path(), kScreenW, kScreenH);
    ASSERT_TRUE(display_->started()) << "no free X display number found for Xvfb";
    service_ = std::make_unique<LocalService>(dir_.path(),
                                              std::vector<std::string>{"--auto-approve", "--content", content.string()});
    ASSERT_TRUE(service_->started()) << service_->output();

    deviceId_ = "kiosk-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
    const fs::path config = dir_.path() / "config.json";
    writeText(config, Json{{"apiBaseUrl", service_->url()},
                           {"renderer", "chromium"},
                           {"chromiumPath", findProgram("chromium")},
                           {"playlistIntervalSeconds", std::chrono::seconds(kPeriod).count()},
                           {"cacheDir", cacheDir().string()},
                           {"deviceId", deviceId_}}
                          .dump(2));
    fs::create_directories(dir_.path() / "home");
    auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", config.string()},
                        {"ProgramData", (dir_.path() / "programdata").string()},
                        {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                        {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())},
                        {"HOME", (dir_.path() / "home").string()},
                        {"DISPLAY", display_->name()}});
    player_ = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PLAYER_BIN}, env, dir_.path());
  }

  fs::path cacheDir() const { return dir_.path() / "cache"; }
  std::string profileDir() const { return (cacheDir() / "chromium").string(); }

  Seen look() {
    Seen s;
    if (auto shot = display_->capture()) {
      s.bg = shot->at(kBgX, kBgY);
      s.corner = shot->at(kCornerX, kCornerY);
      s.media = shot->at(kMediaX, kMediaY);
    }
    // Every change of the screen, with its time, for a failure's message: the
    // last capture alone cannot tell a slow screen from a stuck one.
    const std::string text = describe(s);
    if (history_.empty() || history_.back().second != text) {
      if (history_.size() == 60) history_.erase(history_.begin());
      history_.emplace_back(secondsSince(begun_), text);
    }
    last_ = s;
    return s;
  }

  // Captures the screen until it shows what pred accepts. A capture is a
  // program run of its own: a few a second are plenty.
  bool waitForScreen(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds timeout) {
    return eventually([&] { return pred(look()); }, timeout, 100ms);
  }

  // Waits until the player has asked the service for its playlist n more
  // times: it rewrites its playlist cache after each answer.
  bool waitForPlaylistChecks(int n, std::chrono::milliseconds timeout) {
    const fs::path cache = cacheDir() / "playlist-cache.json";
    auto written = [&] {
      std::error_code ec;
      return fs::last_write_time(cache, ec);
    };
    auto last = written();
    int seen = 0;
    return eventually(
        [&] {
          if (auto t = written(); t != last) {
            last = t;
            ++seen;
          }
          return seen >= n;
        },
        timeout);
  }

  std::string lastSeen() const {
    std::string out = "last seen: " + describe(last_) + "\nscreen changes (seconds since start):";
    for (const auto& [at, text] : history_) {
      char when[32];
      std::snprintf(when, sizeof when, "\n  %7.2f  ", at);
      out += when + text;
    }
    return out;
  }

  // The playback reports the service holds for this device, oldest first.
  std::vector<Json> reports() const {
    Json j = service_->get("/admin/playback?deviceId=" + deviceId_);
    std::vector<Json> out;
    if (j.is_object() && j["playback"].is_array())
      for (const auto& r : j["playback"]) out.insert(out.begin(), r);
    return out;
  }

  // Queues a command for this screen and answers its final report, or null
  // when none came within the limit.
  Json command(const std::string& type, Json payload = Json::object(), std::chrono::milliseconds limit = 60s) {
    long status = 0;
    Json q = service_->send("POST", "/admin/commands", {{"deviceId", deviceId_}, {"type", type}, {"payload", payload}},
                            &status);
    if (status != 200 || !q.contains("commands") || q["commands"].empty()) return nullptr;
    const std::string id = q["commands"][0].get<std::string>();
    Json out;
    eventually(
        [&] {
          Json c = service_->get("/admin/commands/" + id);
          const std::string st = c.is_object() ? c.value("status", "") : "";
          if (st != "COMPLETED" && st != "FAILED") return false;
          out = c["reports"].back();
          return true;
        },
        limit, 100ms);
    return out;
  }

  // The bytes behind an admin address.
  std::string fetch(const std::string& path) const {
    HttpRequest req;
    req.url = service_->url() + path;
    auto r = httpDo(req);
    return r && r->status == 200 ? r->body : std::string();
  }

  static TimePoint startedAt(const Json& report) {
    auto t = parseRfc3339(report["data"].value("startedAt", ""));
    return t ? *t : TimePoint{};
  }

  static inline std::unique_ptr<TempDir> media_;
  static inline bool mediaOk_ = false;
  static inline int runs_ = 0;

  TempDir dir_{"kiosk"};
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<LocalService> service_;
  std::unique_ptr<ChildProcess> player_;
  std::string deviceId_;
  Seen last_;
  std::vector<std::pair<double, std::string>> history_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

}  // namespace

TEST_F(Kiosk, RotatesLayoutsWithTheirMediaAndReportsEveryFullShowing) {
  // Showings long enough for a busy machine to decode the video's first frame
  // (a screenshot takes a fraction of a second).
  constexpr int kPictureSeconds = 4, kVideoSeconds = 5;
  ASSERT_NO_FATAL_FAILURE(start(kPictureSeconds, kVideoSeconds));
  // Pairing, the first playlist and the browser's start all come first.
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 60s)) << lastSeen() << "\n" << player_->out();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << lastSeen();
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 12s)) << lastSeen();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << lastSeen();

  // The media came from the service into the cache, and the pages use those copies.
  EXPECT_TRUE(fs::is_regular_file(cacheDir() / "media" / "green-picture.png"));
  EXPECT_TRUE(fs::is_regular_file(cacheDir() / "media" / "yellow-video.webm"));
  EXPECT_NE(readAll(cacheDir() / "layouts" / (kPictureLayout + ".html"))
                .find("file://" + (cacheDir() / "media" / "green-picture.png").string()),
            std::string::npos);

  // Three showings have ended by now (picture, video, picture).
  ASSERT_TRUE(eventually([&] { return reports().size() >= 3; }, 10s)) << reports().size();
  auto list = reports();
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& d = list[i]["data"];
    SCOPED_TRACE("report " + std::to_string(i) + ": " + list[i].dump());
    // Shown in turn, each once per full showing, with its whole time.
    const bool picture = i % 2 == 0;
    EXPECT_EQ(d.value("layoutId", ""), picture ? kPictureLayout : kVideoLayout);
    EXPECT_EQ(d.value("source", ""), "PLAYLIST");
    EXPECT_EQ(d.value("durationSeconds", -1), picture ? kPictureSeconds : kVideoSeconds);
    if (i > 0) {
      // One showing follows the other: the start times are the previous
      // item's time apart (whole seconds on the wire, hence the second either way).
      const int previous = picture ? kVideoSeconds : kPictureSeconds;
      auto gap = std::chrono::duration_cast<std::chrono::seconds>(startedAt(list[i]) - startedAt(list[i - 1])).count();
      EXPECT_GE(gap, previous - 1);
      EXPECT_LE(gap, previous + 1);
    }
  }
}

TEST_F(Kiosk, EditedLayoutReachesTheScreenWithinOneCycleAndTheCutShowingIsNotReported) {
  // A long first item: the edit below lands well inside its first showing,
  // even when a loaded machine sees the screen seconds late.
  constexpr int kPictureSeconds = 15;
  ASSERT_NO_FATAL_FAILURE(start(kPictureSeconds, 3));
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 60s)) << lastSeen() << "\n" << player_->out();
  std::this_thread::sleep_for(2s);

  // The first showing began at least two seconds before this point.
  const TimePoint editSent = std::chrono::system_clock::now();
  long status = 0;
  service_->send("PUT", "/admin/layouts/" + kPictureLayout,
                 layoutRecord(kPictureLayout, kMagenta, "green-picture", "IMAGE", kPictureSeconds), &status);
  ASSERT_EQ(status, 200);
  const auto edited = std::chrono::steady_clock::now();
  // One player cycle writes the new page, one poll of the shell page loads it.
  ASSERT_TRUE(waitForScreen([](const Seen& s) { return fills(s, kMagenta) && near(s.media, kGreen); },
                            kPeriod + kShellPoll + kDrawSlack))
      << lastSeen();
  EXPECT_LE(secondsSince(edited), std::chrono::duration<double>(kPeriod + kShellPoll + kDrawSlack).count());

  // The edit restarted the rotation: the new page runs its full time, then
  // the video layout. Once the video layout has been reported, the only
  // report for the edited layout must be the new showing, which began after
  // the edit (whole seconds on the wire, hence the margin); the cut first
  // showing must not appear at all.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : reports())
          if (r["data"].value("layoutId", "") == kVideoLayout) return true;
        return false;
      },
      std::chrono::seconds(kPictureSeconds + 15)))
      << player_->out();
  int pictureReports = 0;
  for (const auto& r : reports()) {
    if (r["data"].value("layoutId", "") != kPictureLayout) continue;
    ++pictureReports;
    EXPECT_EQ(r["data"].value("durationSeconds", -1), kPictureSeconds) << r.dump();
    EXPECT_GT(startedAt(r), editSent - 1500ms) << r.dump() << " edit sent at " << formatRfc3339Utc(editSent);
  }
  EXPECT_EQ(pictureReports, 1);
}

TEST_F(Kiosk, KeepsPlayingFromTheCacheWhenTheServiceIsGone) {
  // Showings long enough for a busy machine to decode the video's first frame.
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 60s)) << lastSeen() << "\n" << player_->out();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 10s)) << lastSeen();

  service_->stop();
  ASSERT_TRUE(player_->waitForOutput("playlist error: ", kPeriod + 5s)) << player_->out();
  const std::string playlistBefore = readAll(cacheDir() / "playlist.json");
  // Two more rounds, media included, with no service to ask.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(waitForScreen(showsPictureLayout, 12s)) << "round " << round << ", " << lastSeen();
    ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << "round " << round << ", " << lastSeen();
  }

  // The player still writes the playlist each cycle, from its cache, with the
  // same pages; and the pages still point at the cached media.
  Json shell = Json::parse(readAll(cacheDir() / "playlist.json"));
  ASSERT_EQ(shell["items"].size(), 2u) << shell.dump();
  EXPECT_EQ(shell["items"], Json::parse(playlistBefore)["items"]);
  EXPECT_NE(shell.value("updatedAt", ""), Json::parse(playlistBefore).value("updatedAt", ""));
  EXPECT_EQ(shell["items"][0].value("id", ""), kPictureLayout);
  EXPECT_EQ(shell["items"][1].value("id", ""), kVideoLayout);
  const std::string videoPage = readAll(cacheDir() / "layouts" / (kVideoLayout + ".html"));
  EXPECT_NE(videoPage.find("file://" + (cacheDir() / "media" / "yellow-video.webm").string()), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(cacheDir() / "media" / "yellow-video.webm"));
}

TEST_F(Kiosk, BrowserKilledFromOutsideIsBackWithinOneCycle) {
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();

  auto killed = processesWithArgument(profileDir());
  ASSERT_FALSE(killed.empty());
  for (long pid : killed) ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  const std::set<long> old(killed.begin(), killed.end());
  // A new browser of this profile, not one of the killed processes.
  ASSERT_TRUE(eventually(
      [&] {
        for (long pid : processesWithArgument(profileDir()))
          if (!old.contains(pid)) return true;
        return false;
      },
      kPeriod + 3s))
      << player_->out();
  EXPECT_LE(secondsSince(killedAt), std::chrono::duration<double>(kPeriod + 3s).count());
  for (long pid : killed) {
    auto still = processesWithArgument(profileDir());
    EXPECT_EQ(std::count(still.begin(), still.end(), pid), 0) << "process " << pid << " survived SIGKILL";
  }
  // And it shows the playlist again, both layouts.
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 15s)) << lastSeen();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << lastSeen();
}

// A renderer that dies leaves the browser process running: the screen shows a
// crash page while the process looks healthy. The shell page's signs of life
// stop, and the watchdog restarts the browser.
TEST_F(Kiosk, RendererKilledUnderARunningBrowserIsBackWithin45Seconds) {
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();

  std::vector<long> renderers, others;
  for (long pid : processesWithArgument(profileDir())) {
    const std::string cmd = readAll(fs::path("/proc") / std::to_string(pid) / "cmdline");
    (cmd.find("--type=renderer") != std::string::npos ? renderers : others).push_back(pid);
  }
  ASSERT_FALSE(renderers.empty()) << "no renderer process of this profile";
  for (long pid : renderers) ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  // The browser itself stays: only the watchdog can notice.
  ASSERT_TRUE(waitForScreen([](const Seen& s) { return !showsSomeLayout(s); }, 20s)) << lastSeen();
  EXPECT_FALSE(processesWithArgument(profileDir()).empty());

  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();
  EXPECT_LE(secondsSince(killedAt), 45.0) << lastSeen();
  EXPECT_NE(player_->out().find("no sign of life from the shell page"), std::string::npos) << player_->out();
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 15s)) << lastSeen();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << lastSeen();
}

TEST_F(Kiosk, TurnedOffAtTheServiceClosesTheKioskAndTurnedOnBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();
  ASSERT_FALSE(processesWithArgument(profileDir()).empty());

  long status = 0;
  service_->send("POST", "/admin/devices/" + deviceId_, Json{{"playerEnabled", false}}, &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(eventually([&] { return processesWithArgument(profileDir()).empty(); }, kPeriod + 5s))
      << player_->out();
  EXPECT_TRUE(player_->waitForOutput(
      "player: turned OFF from the dashboard - closing the kiosk (stays reachable for turn-on)\n", 1s));
  // The window is gone: the bare X screen is black.
  auto black = [](const Seen& s) {
    return near(s.bg, kBlack, 8) && near(s.corner, kBlack, 8) && near(s.media, kBlack, 8);
  };
  EXPECT_TRUE(waitForScreen(black, 3s)) << lastSeen();
  // It stays closed over further cycles: two whole ones, each ended by the
  // next one's check.
  ASSERT_TRUE(waitForPlaylistChecks(3, 3 * kPeriod + 30s)) << player_->out();
  EXPECT_TRUE(processesWithArgument(profileDir()).empty());
  EXPECT_TRUE(black(look())) << lastSeen();

  service_->send("POST", "/admin/devices/" + deviceId_, Json{{"playerEnabled", true}}, &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(eventually([&] { return !processesWithArgument(profileDir()).empty(); }, kPeriod + 3s))
      << player_->out();
  EXPECT_TRUE(player_->waitForOutput("player: turned back ON from the dashboard - relaunching the kiosk\n", 1s));
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 15s)) << lastSeen();
  ASSERT_TRUE(waitForScreen(showsVideoLayout, 12s)) << lastSeen();
}

namespace {

// A decoded JPEG as RGB rows; empty when the bytes are not one.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

Picture decodeJpeg(const std::string& jpeg) {
  Picture p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tj && tjDecompressHeader3(tj, data, size, &p.width, &p.height, &sub, &space) == 0) {
    p.rgb.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
    if (tjDecompress2(tj, data, size, p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) != 0) p = Picture{};
  } else {
    p = Picture{};
  }
  if (tj) tjDestroy(tj);
  return p;
}

}  // namespace

TEST_F(Kiosk, ScreenshotTestCardAndCacheClearingFromTheDashboard) {
  ASSERT_NO_FATAL_FAILURE(start(20, 3));
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 60s)) << lastSeen() << "\n" << player_->out();

  // A picture of the screen as it is: a JPEG of the whole Xvfb screen with
  // the kiosk's layout on it.
  Json r = command("SCREENSHOT");
  ASSERT_TRUE(r.is_object()) << player_->out();
  ASSERT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_EQ(r["result"]["uploaded"], true);
  EXPECT_TRUE(r["result"].value("detail", "").ends_with(" bytes uploaded")) << r.dump();
  Json shots = service_->get("/admin/screenshots?deviceId=" + deviceId_);
  ASSERT_TRUE(shots.is_object() && !shots["screenshots"].empty()) << shots.dump();
  Picture shot = decodeJpeg(fetch("/admin/screenshots/" + shots["screenshots"][0]["id"].get<std::string>()));
  ASSERT_EQ(shot.width, kScreenW);
  ASSERT_EQ(shot.height, kScreenH);
  const Rgb bg = shot.at(kBgX, kBgY);
  EXPECT_TRUE(near(bg, kRed) || near(bg, kBlue)) << describe(bg);
  EXPECT_FALSE(fs::exists(cacheDir() / "screenshot.jpg"));

  // The test card takes the screen for its time, then the playlist returns.
  r = command("TEST_CONTENT", {{"durationSeconds", 6}});
  ASSERT_EQ(r["status"], "COMPLETED") << r.dump();
  ASSERT_TRUE(waitForScreen([](const Seen& s) { return !showsSomeLayout(s) && !fills(s, kBlack); },
                            kShellPoll + kDrawSlack))
      << lastSeen();
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 6s + kPeriod + kShellPoll + kDrawSlack)) << lastSeen();

  // Clearing the cache: the downloads go, and the next cycle fetches them
  // again while the screen keeps playing.
  r = command("CLEAR_CACHE");
  ASSERT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_GE(r["result"].value("removedFiles", 0), 3) << r.dump();
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(cacheDir() / "media" / "green-picture.png"); },
                         kPeriod + kDrawSlack + 10s))
      << player_->out();
  const size_t reported = reports().size();
  ASSERT_TRUE(waitForScreen(showsPictureLayout, 30s + kPeriod + kShellPoll + kDrawSlack)) << lastSeen();
  EXPECT_TRUE(eventually([&] { return reports().size() > reported; }, 60s));
}

// A technician at the screen: Ctrl+Shift+Q closes the kiosk to the desktop
// whichever window has the focus, the kiosk stays closed while playback goes
// on checking, and Ctrl+Shift+K brings it back.
TEST_F(Kiosk, MaintenanceChordsPauseToTheDesktopAndBringTheKioskBack) {
  writeText(dir_.path() / "programdata" / "OstrelPlayer" / "kiosk-shell.json", "{}");
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();
  ASSERT_TRUE(player_->waitForOutput("kiosk hotkeys registered (exit=true resume=true)\n", 30s)) << player_->out();
  EXPECT_TRUE(player_->waitForOutput("kiosk shell: kiosk-shell.json found; Linux has no taskbar or policy lockdown "
                                     "to apply (Ctrl+Shift+Q opens maintenance mode)\n",
                                     1s))
      << player_->out();
  auto press = [&](const std::string& keys) {
    ChildProcess p({findProgram("xdotool"), "key", keys}, baseEnv({{"DISPLAY", display_->name()}}), dir_.path());
    ASSERT_EQ(p.waitExit(30s), 0) << p.err();
  };

  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+q"));
  ASSERT_TRUE(eventually([&] { return processesWithArgument(profileDir()).empty(); }, 20s)) << player_->out();
  std::cerr << "kiosk closed " << secondsSince(pressed) << " s after Ctrl+Shift+Q\n";
  EXPECT_TRUE(player_->waitForOutput("exit hotkey: kiosk paused to desktop for 10m0s\n", 5s)) << player_->out();
  auto black = [](const Seen& s) {
    return near(s.bg, kBlack, 8) && near(s.corner, kBlack, 8) && near(s.media, kBlack, 8);
  };
  EXPECT_TRUE(waitForScreen(black, 10s)) << lastSeen();
  // Playback goes on checking but leaves the desktop to the technician.
  ASSERT_TRUE(waitForPlaylistChecks(2, 2 * kPeriod + 30s)) << player_->out();
  EXPECT_TRUE(processesWithArgument(profileDir()).empty());

  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+k"));
  ASSERT_TRUE(eventually([&] { return !processesWithArgument(profileDir()).empty(); }, 20s)) << player_->out();
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 30s)) << lastSeen();
}

// An AI trigger fires at the service: its layout takes the screen over within
// a few polls, the playlist does not push it away, and when the service drops
// the override the playlist is back.
TEST_F(Kiosk, AiTriggerOverrideTakesTheScreenAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(start(4, 5));
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 60s)) << lastSeen() << "\n" << player_->out();

  const std::string layout = "magenta-alert";
  long status = 0;
  service_->send("PUT", "/admin/layouts/" + layout, layoutRecord(layout, kMagenta, "green-picture", "IMAGE", 4),
                 &status);
  ASSERT_EQ(status, 200);
  service_->send("PUT", "/admin/ai-override",
                 Json{{"deviceId", deviceId_}, {"layoutId", layout}, {"triggerId", "door-crowd"},
                      {"durationSeconds", 600}},
                 &status);
  ASSERT_EQ(status, 200);
  auto showsOverride = [](const Seen& s) { return fills(s, kMagenta) && near(s.media, kGreen); };
  // A few 1.5 s polls, the page's 3 s read and the drawing, on a busy machine.
  ASSERT_TRUE(waitForScreen(showsOverride, 30s)) << lastSeen() << "\n" << player_->out();
  EXPECT_TRUE(player_->waitForOutput("ai-trigger: showing override layout " + layout + " for ", 1s))
      << player_->out();
  Json shell = Json::parse(readAll(cacheDir() / "playlist.json"), nullptr, false);
  ASSERT_TRUE(shell.is_object() && shell["items"].size() == 1) << shell.dump();
  EXPECT_EQ(shell["items"][0]["id"], "ai-override-door-crowd");
  EXPECT_EQ(shell["items"][0]["durationSeconds"], 86400);

  // Playlist cycles go by; the override stays on screen.
  ASSERT_TRUE(waitForPlaylistChecks(2, 2 * kPeriod + 30s)) << player_->out();
  EXPECT_TRUE(showsOverride(look())) << lastSeen();

  service_->send("DELETE", "/admin/ai-override?deviceId=" + deviceId_, Json::object(), &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(waitForScreen(showsSomeLayout, 30s)) << lastSeen() << "\n" << player_->out();
  shell = Json::parse(readAll(cacheDir() / "playlist.json"), nullptr, false);
  ASSERT_TRUE(shell.is_object() && shell["items"].size() == 2) << shell.dump();
  // Shown once: a continuing override only extends its time.
  const std::string out = player_->out();
  size_t lines = 0;
  for (size_t at = out.find("ai-trigger: showing override layout"); at != std::string::npos;
       at = out.find("ai-trigger: showing override layout", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

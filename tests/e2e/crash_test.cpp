// Power cuts of a sort: the player's writers are killed with SIGKILL at
// points spread over their writes, hundreds of times, and started again
// after each kill. Whatever moment the kill hits, every file the player
// keeps is whole (the old content or the new, never a torn or empty file),
// the executable is a whole program that runs (the old build or the new),
// and the next start gets on with its work.
//
// The writers run the player's own write paths (the configuration store,
// the playlist cache, the shell state, the content cache with its layout
// records, pages and media downloads, the in-place update swap, the
// staging for the guardian and the guardian's install) in a forked child
// that loops over them until it is killed. The real player process is
// killed too, a smaller number of times, in its playback cycle against the
// local service.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "guardian/files.hpp"
#include "guardian/pending.hpp"
#include "support/build_paths.hpp"
#include "support/fake_service.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "unit/player/player_parts.hpp"
#include "unit/update/update_fixture.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Builds that run: the system's `true` with a version inside, padded so that
// a download takes a moment. Each version is a different file.

const std::string& trueProgram() {
  static const std::string bytes = [] {
    auto b = readFile("/bin/true");
    return b ? *b : std::string();
  }();
  return bytes;
}

std::string standInBuild(int n) {
  std::string b = trueProgram();
  b += kSentinelStart + "1.0." + std::to_string(n) + kSentinelEnd;
  for (int i = 0; i < 200000; ++i) b.push_back(static_cast<char>((i * 31 + n) % 251));
  return b;
}

// The n of a stand-in build's "1.0.n"; -1 for anything else.
int buildNumber(std::string_view bytes) {
  std::string v = extractEmbeddedVersion(bytes);
  if (!v.starts_with("1.0.")) return -1;
  try {
    return std::stoi(v.substr(4));
  } catch (...) {
    return -1;
  }
}

std::string pinnedKeyHex() {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pinnedKey(), raw, &len) != 1) return "";
  return hexLower(std::string_view(reinterpret_cast<const char*>(raw), len));
}

// ---------------------------------------------------------------------------
// The writers. Each runs forever in a child process; after its first round
// that went through it says so on a pipe, and from then on the parent may
// kill it at any moment.

enum class Writer { Config, PlaylistCache, ShellState, Content, UpdateSwap, GuardianInstall };

std::string writerName(Writer w) {
  switch (w) {
    case Writer::Config: return "config.json";
    case Writer::PlaylistCache: return "playlist-cache.json";
    case Writer::ShellState: return "playlist.json";
    case Writer::Content: return "layouts and media";
    case Writer::UpdateSwap: return "update swap";
    case Writer::GuardianInstall: return "guardian install";
  }
  return "?";
}

// Two contents for each file, of very different sizes: a torn write of one
// over the other cannot pass for either.
const std::string kShortName = "Lobby";
const std::string kLongName = std::string(6000, 'n');

Config writerConfig(const fs::path& dir, const std::string& api) {
  Config c = defaultConfig();
  c.apiBaseUrl = api;
  c.cacheDir = (dir / "cache").string();
  c.deviceId = "crash-writer";
  c.deviceName = kShortName;
  c.token = "crash-token";
  c.renderer = "console";
  return c;
}

PlaylistResponse playlistReply(bool longOne) {
  Playlist p;
  p.id = longOne ? "long" : "short";
  p.name = "Crash";
  for (int i = 0; i < (longOne ? 300 : 1); ++i) p.items.push_back(PlaylistItem{.id = "i" + std::to_string(i), .layoutId = "L"});
  return PlaylistResponse{.playlist = p, .source = "", .fallbackVideoUrl = "", .playerEnabled = std::nullopt};
}

std::string layoutReply(bool longOne) {
  Json widget = {{"id", "w"},
                 {"type", "MEDIA"},
                 {"configJson", {{"assetId", "clip"}}}};
  Json text = {{"id", "t"}, {"type", "TEXT"}, {"configJson", {{"text", longOne ? kLongName : kShortName}}}};
  return Json{{"layout",
               {{"id", "L"},
                {"name", longOne ? kLongName : kShortName},
                {"canvasWidth", 1920},
                {"canvasHeight", 1080},
                {"pages", Json::array({{{"id", "p"}, {"durationSec", 5}, {"widgets", Json::array({widget, text})}}})}}}}
      .dump();
}

const std::string& mediaBytes() {
  static const std::string bytes = [] {
    std::string b;
    for (int i = 0; i < 400000; ++i) b.push_back(static_cast<char>((i * 7) % 253));
    return b;
  }();
  return bytes;
}

void sayReady(int fd) {
  static bool said = false;
  if (said) return;
  said = true;
  (void)!::write(fd, "r", 1);
}

// A server of stand-in builds: /build/<n>.
std::unique_ptr<HttpServer> buildServer() {
  return serveOnLoopback([](const ServerRequest& r) {
    int n = -1;
    if (r.path.starts_with("/build/")) n = std::atoi(r.path.c_str() + 7);
    if (n < 0) return ServerResponse::text(404, "no such build");
    return ServerResponse::text(200, standInBuild(n), "application/octet-stream");
  });
}

[[noreturn]] void runWriter(Writer w, const fs::path& dir, int readyFd) {
  ManualClock clock;
  bool flip = false;
  switch (w) {
    case Writer::Config: {
      PlayerParts parts(writerConfig(dir, "http://127.0.0.1:9"), (dir / "config.json").string(), clock);
      (void)parts.content.ensureCacheDirs();
      for (;;) {
        flip = !flip;
        parts.config.update([&](Config& c) { c.deviceName = flip ? kLongName : kShortName; });
        if (parts.config.save()) sayReady(readyFd);
      }
    }
    case Writer::PlaylistCache: {
      PlayerParts parts(writerConfig(dir, "http://127.0.0.1:9"), (dir / "config.json").string(), clock);
      (void)parts.content.ensureCacheDirs();
      for (;;) {
        flip = !flip;
        parts.playback.savePlaylistCache(playlistReply(flip));
        sayReady(readyFd);
      }
    }
    case Writer::ShellState: {
      PlayerParts parts(writerConfig(dir, "http://127.0.0.1:9"), (dir / "config.json").string(), clock);
      (void)parts.content.ensureCacheDirs();
      for (;;) {
        flip = !flip;
        PlaylistShell shell;
        shell.message = flip ? kLongName : kShortName;
        for (int i = 0; i < (flip ? 200 : 1); ++i) shell.items.push_back({"L" + std::to_string(i), "file:///x", 5});
        parts.shell.write(shell);
        sayReady(readyFd);
      }
    }
    case Writer::Content: {
      FakeService svc;
      svc.script("/player/media/clip", {{200, R"({"url":")" + svc.url() + R"(/files/clip.mp4"})"}});
      svc.script("/files/clip.mp4", {{200, mediaBytes(), "video/mp4"}});
      PlayerParts parts(writerConfig(dir, svc.url()), (dir / "config.json").string(), clock);
      (void)parts.content.ensureCacheDirs();
      const fs::path media = dir / "cache" / "media" / "clip.mp4";
      for (;;) {
        flip = !flip;
        svc.script("/player/layouts/L", {{200, layoutReply(flip)}});
        // Gone from the cache (as after clearing it), so that every round
        // downloads the file again.
        removeQuietly(media);
        PlaylistItem item;
        item.layoutId = "L";
        if (parts.content.prepareLayoutHtml(item) && fs::exists(media)) sayReady(readyFd);
      }
    }
    case Writer::UpdateSwap: {
      auto server = buildServer();
      const fs::path exe = dir / "app" / "ostrel-player";
      // What a player does at its start: the build before the last swap goes.
      cleanupOldBinary(exe);
      for (;;) {
        auto now = readFile(exe);
        const int n = now ? buildNumber(*now) : -1;
        if (n < 0) _exit(3);
        const std::string next = standInBuild(n + 1);
        InstallOptions o;
        o.runningVersion = "1.0." + std::to_string(n);
        o.keyHex = pinnedKeyHex();
        o.download.say = {};  // hundreds of downloads: their progress is not wanted here
        if (applyUpdateAt(exe, loopbackBase(*server) + "/build/" + std::to_string(n + 1), sha256Hex(next),
                          signPinned(next), o))
          sayReady(readyFd);
      }
    }
    case Writer::GuardianInstall: {
      auto server = buildServer();
      const fs::path target = dir / "app" / "ostrel-player";
      const guardian::GuardianPaths paths{dir / "data"};
      for (;;) {
        auto now = readFile(target);
        const int n = now ? buildNumber(*now) : -1;
        if (n < 0) _exit(3);
        const std::string next = standInBuild(n + 1);
        const std::string version = "1.0." + std::to_string(n + 1);
        InstallOptions o;
        o.runningVersion = "1.0." + std::to_string(n);
        o.keyHex = pinnedKeyHex();
        o.download.say = {};  // hundreds of downloads: their progress is not wanted here
        // The player's half: the build and its marker in the staging folder.
        auto staged = stageUpdateForGuardian(paths.ostrelStagingDir(),
                                             loopbackBase(*server) + "/build/" + std::to_string(n + 1),
                                             sha256Hex(next), signPinned(next), version, o);
        if (staged || !isStagedForGuardian(staged.error())) continue;
        // The guardian's half, as the installed build runs it.
        guardian::applyPendingUpdate(guardian::PendingInstall{
            .paths = paths,
            .target = target,
            .runningVersion = o.runningVersion,
            .pinnedKey = o.keyHex,
            .log = [](const std::string&) {},
            .bounce = {},
            .sleep = {},
        });
        auto after = readFile(target);
        if (after && buildNumber(*after) == n + 1) sayReady(readyFd);
      }
    }
  }
  _exit(4);
}

// ---------------------------------------------------------------------------
// What must hold after every kill.

std::optional<Json> jsonFile(const fs::path& p) {
  auto text = readFile(p);
  if (!text || text->empty()) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Empty when the file is whole; otherwise what is wrong with it.
using Check = std::function<std::string(const fs::path& dir)>;

std::string checkJsonName(const fs::path& p, const std::function<std::string(const Json&)>& name) {
  auto j = jsonFile(p);
  if (!j) return p.filename().string() + " is missing, empty or torn: " + std::to_string(readAll(p).size()) + " bytes";
  std::string got = name(*j);
  if (got != kShortName && got != kLongName) return p.filename().string() + " holds neither content";
  return "";
}

// A whole stand-in build that runs, no older than the last one seen.
std::string checkProgram(const fs::path& exe, int& lastBuild) {
  auto bytes = readFile(exe);
  if (!bytes) return exe.filename().string() + " is missing";
  const int n = buildNumber(*bytes);
  if (n < 0 || *bytes != standInBuild(n)) return exe.filename().string() + " is not a whole build";
  if (n < lastBuild) return "the build went back from " + std::to_string(lastBuild) + " to " + std::to_string(n);
  lastBuild = n;
  ChildProcess run({exe.string()}, baseEnv({}), exe.parent_path());
  auto rc = run.waitExit(30s);
  if (rc != 0) return exe.filename().string() + " does not run: " + (rc ? std::to_string(*rc) : "hangs");
  return "";
}

struct KillPlan {
  Writer writer;
  int kills;
  std::vector<std::string> leftovers;  // temporary names whose presence shows a kill inside a write
};

// Kills the writer `kills` times at delays spread over [0, span), starting it
// again after each kill, and checks after each one. Answers the number of
// kills that hit a write under way.
int killRepeatedly(const KillPlan& plan, const fs::path& dir, const Check& check, std::chrono::microseconds span) {
  int inside = 0;
  for (int k = 0; k < plan.kills; ++k) {
    SCOPED_TRACE(writerName(plan.writer) + ", kill " + std::to_string(k + 1));
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "no pipe";
      return inside;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      try {
        runWriter(plan.writer, dir, fds[1]);
      } catch (...) {
      }
      _exit(5);
    }
    ::close(fds[1]);
    // The writer's first round went through: the start after the last kill
    // got on with its work. The limit only ends a writer that never does.
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    const bool ready = ::poll(&pfd, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1;
    // The moments of the kills, spread evenly over the span in a scattered order.
    const auto delay = span * ((k * 37) % plan.kills) / plan.kills;
    if (ready) std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    if (!ready) {
      ADD_FAILURE() << "the writer did not get through a round after the previous kill (status " << status << ")";
      return inside;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    for (const auto& name : plan.leftovers)
      if (fs::exists(dir / name)) {
        ++inside;
        break;
      }
    const std::string wrong = check(dir);
    if (!wrong.empty()) {
      ADD_FAILURE() << wrong;
      return inside;
    }
  }
  return inside;
}

class CrashKill : public ::testing::Test {
protected:
  // Writes the figures for a person reading the test's output.
  void report(const KillPlan& plan, int inside) {
    std::printf("%s: %d kills, %d of them inside a write under way\n", writerName(plan.writer).c_str(), plan.kills,
                inside);
    // A kill that never hits a write under way tests nothing.
    EXPECT_GT(inside, 0) << writerName(plan.writer);
  }
  TempDir dir{"crash-kill"};
};

}  // namespace

TEST_F(CrashKill, PlayerFilesAreWholeWhereverTheKillFalls) {
  ASSERT_FALSE(trueProgram().empty());
  const std::vector<std::pair<KillPlan, Check>> plans = {
      {{Writer::Config, 40, {"config.json.tmp"}},
       [](const fs::path& d) {
         auto cfg = loadConfig((d / "config.json").string());
         if (!cfg) return "config.json does not load: " + cfg.error().message();
         if (cfg->token != "crash-token") return std::string("config.json lost its token");
         return checkJsonName(d / "config.json", [](const Json& j) { return j.value("deviceName", ""); });
       }},
      {{Writer::PlaylistCache, 35, {"cache/playlist-cache.json.tmp"}},
       [](const fs::path& d) {
         return checkJsonName(d / "cache" / "playlist-cache.json", [](const Json& j) {
           const Json& p = j["playlist"];
           const size_t n = p.is_object() && p["items"].is_array() ? p["items"].size() : 0;
           const std::string id = p.is_object() ? p.value("id", "") : "";
           return id == "long" && n == 300 ? kLongName : id == "short" && n == 1 ? kShortName : "";
         });
       }},
      {{Writer::ShellState, 35, {"cache/playlist.json.tmp"}},
       [](const fs::path& d) {
         return checkJsonName(d / "cache" / "playlist.json", [](const Json& j) {
           const size_t n = j["items"].is_array() ? j["items"].size() : 0;
           const std::string m = j.value("message", "");
           return (m == kLongName && n == 200) || (m == kShortName && n == 1) ? m : "";
         });
       }},
      {{Writer::Content, 40, {"cache/media/clip.mp4.tmp", "cache/layouts/L.json.tmp", "cache/layouts/L.html.tmp"}},
       [](const fs::path& d) {
         const fs::path layouts = d / "cache" / "layouts";
         std::string wrong = checkJsonName(layouts / "L.json", [](const Json& j) { return j.value("name", ""); });
         if (!wrong.empty()) return wrong;
         std::string page = readAll(layouts / "L.html");
         if (!page.ends_with("</html>\n") || (page.find(kShortName) == std::string::npos &&
                                              page.find(kLongName) == std::string::npos))
           return "L.html is torn: " + std::to_string(page.size()) + " bytes";
         const fs::path media = d / "cache" / "media" / "clip.mp4";
         if (fs::exists(media) && readAll(media) != mediaBytes())
           return "clip.mp4 is torn: " + std::to_string(readAll(media).size()) + " bytes";
         return std::string();
       }},
  };
  int total = 0;
  for (const auto& [plan, check] : plans) {
    TempDir own("crash-writer");
    const int inside = killRepeatedly(plan, own.path(), check, 30ms);
    report(plan, inside);
    total += plan.kills;
  }
  std::printf("%d kills in all\n", total);
}

TEST_F(CrashKill, TheExecutableIsAlwaysAWholeProgramThatRuns) {
  ASSERT_FALSE(trueProgram().empty());
  int total = 0;
  for (Writer w : {Writer::UpdateSwap, Writer::GuardianInstall}) {
    TempDir own("crash-swap");
    const fs::path exe = own.path() / "app" / "ostrel-player";
    ASSERT_TRUE(writeFileAtomic(exe, standInBuild(0), 0755, true));
    if (w == Writer::GuardianInstall) {
      const guardian::GuardianPaths paths{own.path() / "data"};
      fs::create_directories(paths.ostrelStagingDir());
      fs::create_directories(paths.guardianWorkDir());
      fs::permissions(paths.guardianWorkDir(), fs::perms::owner_all);
    }
    int lastBuild = 0;
    const KillPlan plan{w, 35,
                        w == Writer::UpdateSwap
                            ? std::vector<std::string>{"app/ostrel-player.new"}
                            : std::vector<std::string>{"data/guardian-work/incoming",
                                                       "data/staging/pending-update.json.tmp"}};
    const int inside = killRepeatedly(
        plan, own.path(),
        [&](const fs::path& d) {
          std::string wrong = checkProgram(d / "app" / "ostrel-player", lastBuild);
          if (!wrong.empty() || w != Writer::GuardianInstall) return wrong;
          const guardian::GuardianPaths paths{d / "data"};
          for (const fs::path& p : {paths.guardianStatePath(), paths.ostrelStagingDir() / kPendingUpdateFile})
            if (fs::exists(p) && !jsonFile(p)) return p.filename().string() + " is torn";
          return std::string();
        },
        40ms);
    report(plan, inside);
    // The kills did not stop the updates: the builds went on coming.
    EXPECT_GE(lastBuild, plan.kills) << writerName(w);
    total += plan.kills;
  }
  std::printf("%d kills in all\n", total);
}

namespace {

// The real player against the local service, with a short cycle, a layout
// that changes between kills and a new picture to download each time.
class PlayerUnderKills {
public:
  static constexpr int kPictures = 16;

  PlayerUnderKills() {
    Json items = Json::array({Json{{"layoutId", "crash-a"}, {"durationSeconds", 1}},
                              Json{{"layoutId", "crash-b"}, {"durationSeconds", 1}}});
    writeText(content / "playlist.json", Json{{"id", "crash"}, {"name", "Crash"}, {"items", items}}.dump(2));
    writeText(content / "layouts" / "crash-a.json", layout("crash-a", 0).dump(2));
    writeText(content / "layouts" / "crash-b.json", layout("crash-b", -1).dump(2));
    Json assets = Json::array();
    for (int i = 0; i < kPictures; ++i) {
      assets.push_back(Json{{"id", "m" + std::to_string(i)}, {"file", "m" + std::to_string(i) + ".png"}});
      writeText(content / "media" / picture(i), pictureBytes(i));
    }
    writeText(content / "media" / "index.json", Json{{"assets", assets}}.dump());
    service = std::make_unique<LocalService>(dir.path(),
                                             std::vector<std::string>{"--auto-approve", "--content", content.string()});
    deviceId = "crash-e2e-" + std::to_string(::getpid());
    writeText(cfg, Json{{"apiBaseUrl", service->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"deviceName", "Crash <e2e>"},
                        {"playlistIntervalSeconds", 1},
                        {"heartbeatIntervalSeconds", 1},
                        {"cacheDir", cache.string()}}
                       .dump(2));
  }
  ~PlayerUnderKills() {
    if (player) {
      player->signal(SIGTERM);
      if (!player->waitExit(15s)) player->signal(SIGKILL);
    }
  }

  static std::string picture(int i) { return "m" + std::to_string(i) + ".png"; }
  static std::string pictureBytes(int i) {
    std::string b = "picture " + std::to_string(i) + "\n";
    for (int k = 0; k < 300000; ++k) b.push_back(static_cast<char>((k * 13 + i) % 249));
    return b;
  }
  static Json layout(const std::string& name, int pictureIndex) {
    Json widgets = Json::array({Json{{"id", "t"}, {"type", "TEXT"}, {"configJson", {{"text", name}}}}});
    if (pictureIndex >= 0)
      widgets.push_back(Json{{"id", "m"},
                             {"type", "MEDIA"},
                             {"configJson", {{"assetId", "m" + std::to_string(pictureIndex)}, {"mediaType", "IMAGE"}}}});
    return Json{{"name", name},
                {"pages", Json::array({Json{{"id", "p"}, {"durationSec", 1}, {"widgets", widgets}}})}};
  }

  void start() {
    player = std::make_unique<ChildProcess>(
        std::vector<std::string>{OSTREL_PLAYER_BIN},
        baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                 {"ProgramData", (dir.path() / "pd").string()},
                 {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                 {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(instancePort)}}),
        dir.path());
  }
  // Proof of play the service received from this screen.
  size_t plays() const {
    Json j = service->get("/admin/playback?limit=100000&deviceId=" + deviceId);
    return j.is_object() && j["playback"].is_array() ? j["playback"].size() : 0;
  }
  void showPicture(int i) {
    long status = 0;
    service->send("PUT", "/admin/layouts/crash-a", layout("crash-a", i), &status);
    EXPECT_EQ(status, 200);
  }

  // Empty when every file the player keeps is whole.
  std::string wholeFiles() const {
    auto c = loadConfig(cfg.string());
    if (!c || !jsonFile(cfg)) return "config.json is torn: " + std::to_string(readAll(cfg).size()) + " bytes";
    if (c->token.empty()) return "config.json lost the token";
    if (fs::exists(cache / "playlist-cache.json")) {
      auto j = jsonFile(cache / "playlist-cache.json");
      if (!j || !(*j)["playlist"].is_object() || (*j)["playlist"].value("id", "") != "crash")
        return "playlist-cache.json is torn";
    }
    for (const auto& name : folderEntries(cache / "layouts")) {
      const fs::path p = cache / "layouts" / name;
      if (name.ends_with(".json") && !jsonFile(p)) return name + " is torn";
      if (name.ends_with(".html") && !readAll(p).ends_with("</html>\n")) return name + " is torn";
    }
    for (const auto& name : folderEntries(cache / "media")) {
      if (name.ends_with(".tmp")) continue;  // an unfinished download, never used
      bool whole = false;
      for (int i = 0; i < kPictures; ++i) whole = whole || (name == picture(i) && readAll(cache / "media" / name) == pictureBytes(i));
      if (!whole) return name + " is not a whole picture";
    }
    return "";
  }

  TempDir dir{"crash-player"};
  fs::path content = dir.path() / "content";
  fs::path cfg = dir.path() / "config.json";
  fs::path cache = dir.path() / "cache";
  int instancePort = freePort();
  std::unique_ptr<LocalService> service;
  std::unique_ptr<ChildProcess> player;
  std::string deviceId;
};

}  // namespace

TEST(CrashKillE2E, TheKilledPlayerStartsAgainAndPlaysAtItsFirstCycle) {
  PlayerUnderKills run;
  ASSERT_TRUE(run.service->started()) << run.service->output();
  constexpr int kKills = 12;
  int inside = 0;
  for (int k = 0; k <= kKills; ++k) {
    SCOPED_TRACE("start " + std::to_string(k + 1));
    const size_t before = run.plays();
    run.start();
    // Playing again: the service hears of a page shown.
    ASSERT_TRUE(eventually([&] { return run.plays() > before; }, 60s)) << run.player->out();
    // ... and from the first cycle after the start: the first page shown is
    // the playlist's first, nothing failed on the way, no time was lost
    // pairing again.
    const std::string out = run.player->out();
    const size_t shown = out.find("[renderer] displaying ");
    ASSERT_NE(shown, std::string::npos) << out;
    const std::string firstShown = out.substr(shown, out.find('\n', shown) - shown);
    EXPECT_TRUE(firstShown.find("crash-a.html ") != std::string::npos) << out;
    std::vector<std::string> bad = {"prepare layout error", "play item error", "media download error",
                                    "playlist error", "config save error"};
    if (k > 0) bad.push_back("Pairing code");  // the first start pairs, the others keep their token
    for (const auto& b : bad) EXPECT_EQ(out.substr(0, shown).find(b), std::string::npos) << b << "\n" << out;
    if (k == kKills) break;

    // Something to write: the layout changes and shows a picture to fetch.
    run.showPicture((k + 1) % PlayerUnderKills::kPictures);
    // Kill moments spread over two and a half cycles.
    std::this_thread::sleep_for(2500ms * ((k * 5) % kKills) / kKills);
    run.player->signal(SIGKILL);
    ASSERT_TRUE(run.player->waitExit(15s));
    for (const char* name : {"config.json.tmp", "cache/playlist-cache.json.tmp"})
      if (fs::exists(run.dir.path() / name)) ++inside;
    for (const fs::path& sub : {run.cache / "layouts", run.cache / "media"})
      for (const auto& name : folderEntries(sub))
        if (name.ends_with(".tmp")) ++inside;
    const std::string wrong = run.wholeFiles();
    ASSERT_TRUE(wrong.empty()) << wrong << "\n" << run.player->out();
  }
  std::printf("real player: %d kills, %d temporary files left by kills inside writes\n", kKills, inside);
}

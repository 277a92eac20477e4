// The privileged install of a staged build, end to end and as root: a 0.1.0
// player running as nobody cannot write its root-owned install folder, so
// it stages the signed 0.1.1 offered by the local service; one guardian
// pass then checks the staged bytes, swaps them in and stops the old
// player, and the player started again (as its autostart would) reports
// the new version. A staged file changed after staging is refused and the
// running player left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string hashOf(const fs::path& p) { return fileSha256(p).value_or("(unreadable)"); }

struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  unsigned mode = 0;
};
Owner ownerOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Ownership of a folder and everything in it, for the unprivileged player.
void giveToNobody(const fs::path& dir) {
  ASSERT_EQ(::lchown(dir.c_str(), kNobody, kNobody), 0) << dir;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

// The messages of the guardian log, without their date and time.
std::vector<std::string> logMessages(const fs::path& log) {
  std::vector<std::string> out;
  const std::string text = readAll(log);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // "YYYY-MM-DD hh:mm:ss " comes first.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    at = end + 2;
  }
  return out;
}

// The pass's first message and its last ones, in order: the heals of the
// kiosk logon and the player's task between them depend on the machine.
void expectLog(const std::vector<std::string>& log, const std::string& first, const std::vector<std::string>& last) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), first);
  ASSERT_GE(log.size(), last.size() + 1);
  EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<std::ptrdiff_t>(last.size()), log.end()), last);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A root-owned install folder with the 0.1.0 build, a data folder the
// unprivileged player may write, and the local service offering 0.1.1. The
// test is the player's autostart: it starts the player as nobody, and again
// after the guardian stopped it.
class GuardianE2E : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the guardian pass and the unprivileged player need root";
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "setpriv (util-linux) is needed to run the player as nobody";
    fs::permissions(dir.path(), fs::perms(0755));
    for (const char* d : {"install", "pd", "home", "service"}) fs::create_directories(dir.path() / d);
    fs::permissions(install, fs::perms(0755));
    fs::copy_file(OSTREL_PLAYER_OLD_BIN, exe);
    fs::permissions(exe, fs::perms(0755));
    oldHash = hashOf(exe);
    newHash = hashOf(OSTREL_PLAYER_NEW_BIN);
    ASSERT_NE(oldHash, newHash);

    // The data folder as the package makes it: root's, the player's group
    // may add files (sticky, so nobody removes another's), and the staging
    // folder root's with the group writing in it.
    fs::create_directories(data / "staging");
    ASSERT_EQ(::chown(data.c_str(), 0, kNobody), 0);
    ASSERT_EQ(::chmod(data.c_str(), 01775), 0);
    ASSERT_EQ(::chown((data / "staging").c_str(), 0, kNobody), 0);
    ASSERT_EQ(::chmod((data / "staging").c_str(), 02770), 0);

    service = std::make_unique<LocalService>(
        dir.path() / "service",
        std::vector<std::string>{"--auto-approve", "--builds", (dir.path() / "service" / "builds").string()});
    ASSERT_TRUE(service->started()) << service->output();
    deviceId = "guardian-e2e-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    writeText(cfg, Json{{"apiBaseUrl", service->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"deviceName", "Guardian <e2e>"},
                        {"heartbeatIntervalSeconds", 1},
                        {"healthIntervalSeconds", 1},
                        {"commandIntervalSeconds", 1},
                        {"playlistIntervalSeconds", 2},
                        {"cacheDir", (home / "cache").string()}}
                       .dump(2));
    for (const char* d : {"cache", "xdg", "tmp"}) fs::create_directories(home / d);
    ASSERT_NO_FATAL_FAILURE(giveToNobody(home));
    ASSERT_NO_FATAL_FAILURE(publishNew());
  }

  void TearDown() override {
    for (auto& p : players) p->signal(SIGTERM);
    for (auto& p : players) p->waitExit(15s);
    players.clear();  // what is left is killed
  }

  void publishNew() {
    TempDir work("guardian-release");
    ChildProcess p({OSTREL_RELEASE_BIN, "publish", "--platform", "linux-amd64", "--key", OSTREL_TEST_UPDATE_KEY_FILE,
                    "--builds", (dir.path() / "service" / "builds").string(), OSTREL_PLAYER_NEW_BIN},
                   baseEnv({}), work.path());
    auto rc = p.waitExit(120s);
    ASSERT_TRUE(rc && *rc == 0) << p.out() << p.err();
  }

  // The installed player, as nobody, as its autostart starts it.
  ChildProcess& startPlayer() {
    auto env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                        {"ProgramData", pd.string()},
                        {"HOME", home.string()},
                        {"TMPDIR", (home / "tmp").string()},
                        {"XDG_CONFIG_HOME", (home / "xdg").string()},
                        {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(port)},
                        {"OSTREL_TEST_UPDATE_CHECK_SECONDS", "2"}});
    env.erase("DISPLAY");
    players.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", exe.string()},
        env, dir.path()));
    return *players.back();
  }

  // One pass of the installed executable as root; its exit status.
  std::optional<int> guardianPass() {
    ChildProcess g({exe.string(), "--guardian"}, baseEnv({{"ProgramData", pd.string()}}), dir.path());
    auto rc = g.waitExit(120s);
    guardianOutput = g.out() + g.err();
    return rc;
  }

  // Runs the player until it has staged 0.1.1 for the guardian.
  void stageNew(ChildProcess& player) {
    ASSERT_TRUE(eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s))
        << player.out();
    ASSERT_TRUE(player.waitForOutput(
        "auto-update: 0.1.1 staged for the guardian (this account cannot write the install dir)", 60s))
        << player.out();
    auto marker = decodePendingUpdate(readFile(markerPath()).value_or(""));
    ASSERT_TRUE(marker) << readAll(markerPath());
    EXPECT_EQ(marker->version, "0.1.1");
    EXPECT_EQ(marker->sha256, newHash);
    EXPECT_EQ(marker->stagedFile, stagedPath().string());
    EXPECT_EQ(hashOf(stagedPath()), newHash);
    EXPECT_EQ(ownerOf(stagedPath()).uid, kNobody);  // written by the unprivileged player
    // Nothing changed where the player may not write.
    EXPECT_EQ(hashOf(exe), oldHash);
    EXPECT_EQ(folderEntries(install), std::vector<std::string>{"ostrel-player"});
    EXPECT_FALSE(fs::exists(data / "guardian-work"));
    EXPECT_FALSE(player.waitExit(0ms)) << player.out();
  }

  fs::path markerPath() const { return data / "staging" / kPendingUpdateFile; }
  fs::path stagedPath() const { return data / "staging" / "ostrel-player.0.1.1"; }
  fs::path logPath() const { return data / "guardian-work" / "guardian.log"; }

  std::string healthVersion() {
    Json j = service->get("/admin/health?deviceId=" + deviceId);
    if (!j.is_object() || !j["health"].is_array() || j["health"].empty()) return "";
    return j["health"].front()["data"].value("version", "");
  }
  size_t heartbeats() {
    Json j = service->get("/admin/heartbeats?deviceId=" + deviceId);
    return j.is_object() && j["heartbeats"].is_array() ? j["heartbeats"].size() : 0;
  }

  TempDir dir{"guardian-e2e"};
  fs::path install = dir.path() / "install";
  fs::path exe = install / "ostrel-player";
  fs::path pd = dir.path() / "pd";
  fs::path data = pd / "OstrelPlayer";
  fs::path home = dir.path() / "home";
  fs::path cfg = home / "config.json";
  int port = freePort();
  std::string oldHash, newHash, deviceId, guardianOutput;
  std::unique_ptr<LocalService> service;
  std::vector<std::unique_ptr<ChildProcess>> players;
};

}  // namespace

TEST_F(GuardianE2E, InstallsTheStagedBuildAndTheRestartedPlayerRunsIt) {
  ChildProcess& old = startPlayer();
  ASSERT_NO_FATAL_FAILURE(stageNew(old));

  auto rc = guardianPass();
  ASSERT_TRUE(rc) << guardianOutput;
  EXPECT_EQ(*rc, 0) << guardianOutput;

  const Owner work = ownerOf(data / "guardian-work");
  EXPECT_EQ(work.uid, 0u);
  EXPECT_EQ(work.mode, 0700u);
  {
    SCOPED_TRACE(readAll(logPath()));
    expectLog(logMessages(logPath()), "run start (version 0.1.0, work-dir locked=true)",
              {"installed 0.1.1 into " + exe.string(),
               "no kiosk user in guardian-kiosk.json; stopped the old player, its autostart starts the new one",
               "run complete"});
  }

  // The signed bytes in place, runnable by the player; the previous build
  // kept beside it; nothing left to install.
  EXPECT_EQ(hashOf(exe), newHash);
  EXPECT_EQ(ownerOf(exe).mode, 0755u);
  EXPECT_EQ(folderEntries(install), (std::vector<std::string>{"ostrel-player", "ostrel-player.old"}));
  EXPECT_EQ(hashOf(install / "ostrel-player.old"), oldHash);
  EXPECT_EQ(folderEntries(data / "staging"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data / "guardian-work" / "incoming"));
  Json state = Json::parse(readAll(data / "guardian-work" / "guardian-state.json"), nullptr, false);
  EXPECT_EQ(state, (Json{{"lastAppliedVersion", "0.1.1"}})) << readAll(data / "guardian-work" / "guardian-state.json");

  // The bounce stopped the old player the way a shutdown does.
  auto exited = old.waitExit(60s);
  ASSERT_TRUE(exited) << old.out();
  EXPECT_EQ(*exited, 0) << old.out();
  EXPECT_NE(old.out().find("shutdown requested"), std::string::npos) << old.out();

  // Its autostart brings it back on the new build.
  ChildProcess& next = startPlayer();
  EXPECT_TRUE(eventually([&] { return healthVersion() == "0.1.1"; }, 60s)) << next.out();
  EXPECT_EQ(processesRunning(exe), std::vector<long>{next.pid()});
  EXPECT_NE(next.out().find("Ostrel Player v0.1.1"), std::string::npos) << next.out();
}

TEST_F(GuardianE2E, RefusesAStagedBuildChangedAfterStagingAndLeavesThePlayerRunning) {
  ChildProcess& player = startPlayer();
  ASSERT_NO_FATAL_FAILURE(stageNew(player));

  // One byte flipped in place: the same file, the same size.
  const auto size = fs::file_size(stagedPath());
  {
    std::fstream f(stagedPath(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.write(&c, 1);
    ASSERT_TRUE(f.flush());
  }
  ASSERT_EQ(fs::file_size(stagedPath()), size);
  const std::string tampered = hashOf(stagedPath());
  ASSERT_NE(tampered, newHash);

  auto rc = guardianPass();
  ASSERT_TRUE(rc) << guardianOutput;
  EXPECT_EQ(*rc, 0) << guardianOutput;

  EXPECT_EQ(ownerOf(data / "guardian-work").uid, 0u);
  EXPECT_EQ(ownerOf(data / "guardian-work").mode, 0700u);
  {
    SCOPED_TRACE(readAll(logPath()));
    expectLog(logMessages(logPath()), "run start (version 0.1.0, work-dir locked=true)",
              {"sha256 verify failed (got " + quote(tampered) + " want " + quote(newHash) + "); discarding",
               "run complete"});
  }

  // Refused for good: marker and file gone, the installed build untouched,
  // nothing remembered as applied.
  EXPECT_EQ(folderEntries(data / "staging"), std::vector<std::string>{});
  EXPECT_EQ(hashOf(exe), oldHash);
  EXPECT_EQ(folderEntries(install), std::vector<std::string>{"ostrel-player"});
  EXPECT_FALSE(fs::exists(data / "guardian-work" / "guardian-state.json"));
  EXPECT_FALSE(fs::exists(data / "guardian-work" / "incoming"));

  // The same player process, still at work, and it does not stage the same
  // build again.
  const size_t skips =
      occurrences(player.out(), "auto-update: 0.1.1 already staged for the guardian; not re-staging");
  EXPECT_FALSE(player.waitExit(0ms)) << player.out();
  EXPECT_EQ(processesRunning(exe), std::vector<long>{player.pid()});
  const size_t beats = heartbeats();
  EXPECT_TRUE(eventually([&] { return heartbeats() > beats; }, 30s)) << player.out();
  EXPECT_TRUE(eventually(
      [&] {
        return occurrences(player.out(), "auto-update: 0.1.1 already staged for the guardian; not re-staging") > skips;
      },
      30s))
      << player.out();
  EXPECT_EQ(folderEntries(data / "staging"), std::vector<std::string>{});
  EXPECT_FALSE(player.waitExit(0ms)) << player.out();
}

// What a member of the player's group can plant in the data folder before a
// pass: a look-alike "STAGING" linked to another folder with a marker that
// names a file there, a work folder of its own with the log linked to a
// victim, and a named pipe as guardian-kiosk.json. The real pass as root
// ends as usual, deletes and writes nothing it was led to, and counts the
// box as no kiosk.
TEST_F(GuardianE2E, PlantedNamesInTheDataFolderLeadNowhere) {
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  writeText(scratch / "victim", "victim's bytes");
  writeText(dir.path() / "log-victim", "log victim's bytes");
  fs::create_directory_symlink(scratch, data / "STAGING");
  writeText(markerPath(), encodePendingUpdate(PendingUpdate{"0.1.1", newHash, "00",
                                                            (data / "STAGING" / "victim").string()}));
  fs::create_directories(data / "guardian-work");
  fs::create_symlink(dir.path() / "log-victim", data / "guardian-work" / "guardian.log");
  ASSERT_EQ(::mkfifo((data / "guardian-kiosk.json").c_str(), 0666), 0);
  for (const fs::path& p : {data / "STAGING", markerPath(), data / "guardian-work",
                            data / "guardian-work" / "guardian.log", data / "guardian-kiosk.json"})
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;

  auto rc = guardianPass();
  ASSERT_TRUE(rc) << guardianOutput;
  EXPECT_EQ(*rc, 0) << guardianOutput;

  EXPECT_EQ(readAll(scratch / "victim"), "victim's bytes");
  EXPECT_EQ(readAll(dir.path() / "log-victim"), "log victim's bytes");
  EXPECT_FALSE(fs::exists(markerPath()));
  EXPECT_EQ(hashOf(exe), oldHash);
  const Owner work = ownerOf(data / "guardian-work");
  EXPECT_EQ(work.uid, 0u);
  EXPECT_EQ(work.mode, 0700u);
  const std::vector<std::string> log = logMessages(logPath());
  SCOPED_TRACE(readAll(logPath()));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].rfind("guardian-work was not made by root (owner uid 65534); moved it aside to ", 0), 0u);
  EXPECT_EQ(log[1], "run start (version 0.1.0, work-dir locked=true)");
  EXPECT_EQ(log[2].rfind("guardian-kiosk.json ignored (not a regular file)", 0), 0u);
  expectLog(log, log[0],
            {"staged file failed path/reparse safety (" + quote((data / "STAGING" / "victim").string()) +
                 "); discarding",
             "run complete"});
}

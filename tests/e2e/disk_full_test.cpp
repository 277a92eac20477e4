// The player's data folder on a small file system that fills up: the
// screen plays on with what the player has, the reason is said once, the
// configuration and the shell state stay whole, and everything is saved
// again once there is room.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string pictureBytes(int i) {
  std::string b = "picture " + std::to_string(i) + "\n";
  for (int k = 0; k < 300000; ++k) b.push_back(static_cast<char>((k * 17 + i) % 241));
  return b;
}

Json layout(const std::string& name, const std::string& assetId) {
  return Json{{"name", name},
              {"pages", Json::array({Json{{"id", "p"},
                                          {"durationSec", 1},
                                          {"widgets", Json::array({Json{{"id", "t"},
                                                                        {"type", "TEXT"},
                                                                        {"configJson", {{"text", name}}}},
                                                                   Json{{"id", "m"},
                                                                        {"type", "MEDIA"},
                                                                        {"configJson", {{"assetId", assetId}}}}})}}})}};
}

Json playlist(const std::vector<std::string>& layouts) {
  Json items = Json::array();
  for (const auto& l : layouts) items.push_back(Json{{"layoutId", l}, {"durationSeconds", 1}});
  return Json{{"id", "full-" + std::to_string(layouts.size())}, {"name", "Disk full"}, {"items", items}};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DiskFull : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the data folder needs root";
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs at " << data << ": " << std::strerror(errno);
    mounted = true;

    writeText(content / "playlist.json", playlist({"full-a"}).dump(2));
    writeText(content / "layouts" / "full-a.json", layout("full-a", "p0").dump(2));
    writeText(content / "layouts" / "full-b.json", layout("full-b", "p1").dump(2));
    writeText(content / "media" / "index.json",
              R"({"assets":[{"id":"p0","file":"p0.png"},{"id":"p1","file":"p1.png"}]})");
    for (int i = 0; i < 2; ++i) writeText(content / "media" / ("p" + std::to_string(i) + ".png"), pictureBytes(i));
    service = std::make_unique<LocalService>(dir.path(),
                                             std::vector<std::string>{"--auto-approve", "--content", content.string()});
    ASSERT_TRUE(service->started()) << service->output();
    deviceId = "disk-full-" + std::to_string(::getpid());
    writeText(cfg, Json{{"apiBaseUrl", service->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"playlistIntervalSeconds", 1},
                        {"commandIntervalSeconds", 1},
                        {"cacheDir", cache.string()}}
                       .dump(2));
  }
  void TearDown() override {
    if (player) {
      player->signal(SIGTERM);
      if (!player->waitExit(15s)) player->signal(SIGKILL);
      player->waitExit(5s);
    }
    // Every way out leaves nothing mounted.
    if (mounted) {
      EXPECT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  void start() {
    player = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PLAYER_BIN},
                                            baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                                                     {"ProgramData", (dir.path() / "pd").string()},
                                                     {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                                     {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())}}),
                                            dir.path());
  }
  // Proof of play of one layout that the service received.
  size_t plays(const std::string& layoutId) const {
    Json j = service->get("/admin/playback?limit=100000&deviceId=" + deviceId);
    size_t n = 0;
    if (j.is_object() && j["playback"].is_array())
      for (const auto& r : j["playback"]) n += r["data"].value("layoutId", "") == layoutId ? 1 : 0;
    return n;
  }
  // Fills the file system to its last byte.
  void fill() {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(65536, 'f');
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), 1);
      if (n <= 0 && errno != EINTR) break;
    }
    ::close(fd);
  }
  // The files that must never be cut short: whole JSON every time they are looked at.
  void expectWhole(const std::string& when) {
    auto c = loadConfig(cfg.string());
    EXPECT_TRUE(c && Json::parse(readAll(cfg), nullptr, false).is_object()) << when << ": config.json is torn";
    if (fs::exists(cache / "playlist.json")) {
      EXPECT_TRUE(Json::parse(readAll(cache / "playlist.json"), nullptr, false).is_object())
          << when << ": playlist.json is torn";
    }
    if (fs::exists(cache / "playlist-cache.json")) {
      EXPECT_TRUE(Json::parse(readAll(cache / "playlist-cache.json"), nullptr, false).is_object())
          << when << ": playlist-cache.json is torn";
    }
  }
  std::string cachedPlaylistId() const {
    Json j = Json::parse(readAll(cache / "playlist-cache.json"), nullptr, false);
    if (!j.is_object() || !j["playlist"].is_object()) return "";
    return j["playlist"].value("id", "");
  }
  std::string token() const { return loadConfig(cfg.string()).value_or(Config{}).token; }

  TempDir dir{"disk-full"};
  fs::path data = dir.path() / "data";
  fs::path cfg = data / "config.json";
  fs::path cache = data / "cache";
  fs::path filler = data / "filler";
  fs::path content = dir.path() / "content";
  bool mounted = false;
  std::unique_ptr<LocalService> service;
  std::unique_ptr<ChildProcess> player;
  std::string deviceId;
};

}  // namespace

TEST_F(DiskFull, PlaysOnSaysWhyOnceAndSavesAgainWhenThereIsRoom) {
  start();
  ASSERT_TRUE(eventually([&] { return plays("full-a") > 0; }, 60s)) << player->out();
  ASSERT_TRUE(eventually([&] { return fs::exists(cache / "media" / "p0.png"); }, 30s));
  const std::string tokenBefore = token();
  ASSERT_FALSE(tokenBefore.empty());

  const size_t outBefore = player->out().size();
  fill();
  ASSERT_FALSE(writeFileAtomic(data / "probe", "x")) << "the file system still has room";

  // Saves the player must try while the disk is full: the configuration and
  // the shell state (pairing again), the playlist cache, a new layout's
  // record and page, and its picture.
  long status = 0;
  service->send("POST", "/admin/commands", {{"deviceId", deviceId}, {"type", "RE_PAIR"}, {"payload", Json::object()}},
                &status);
  ASSERT_EQ(status, 200);
  service->send("PUT", "/admin/playlist", playlist({"full-a", "full-b"}), &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(eventually([&] { return count(player->out().substr(outBefore), "Device paired") > 0; }, 60s))
      << player->out();

  // The screen plays on with what it has, cycle after cycle.
  const size_t playedBefore = plays("full-a");
  ASSERT_TRUE(eventually([&] { return plays("full-a") >= playedBefore + 4; }, 60s)) << player->out();
  expectWhole("while full");
  EXPECT_EQ(plays("full-b"), 0u);
  EXPECT_EQ(token(), tokenBefore) << "config.json changed while nothing could be written";
  EXPECT_FALSE(fs::exists(cache / "media" / "p1.png"));
  std::string during = player->out().substr(outBefore);
  // One line says why, once; nothing else complains on every cycle.
  EXPECT_EQ(count(during, "storage full, saving paused until there is room again: "), 1u) << during;
  EXPECT_NE(during.find("no space left on device"), std::string::npos) << during;
  for (const char* noisy : {"media download error", "prepare layout error", "play item error", "pairing error"})
    EXPECT_EQ(count(during, noisy), 0u) << noisy << "\n" << during;
  EXPECT_LE(count(during, "media: downloading p1"), 1u) << during;

  // Room again: everything that waited is saved, and the new layout plays.
  fs::remove(filler);
  ASSERT_TRUE(eventually([&] { return plays("full-b") > 0; }, 60s)) << player->out();
  ASSERT_TRUE(player->waitForOutput("storage has room again: saving resumed", 30s)) << player->out();
  EXPECT_TRUE(eventually([&] { return !token().empty() && token() != tokenBefore; }, 30s))
      << "the new token never reached config.json";
  EXPECT_EQ(readAll(cache / "media" / "p1.png"), pictureBytes(1));
  EXPECT_TRUE(eventually([&] { return cachedPlaylistId() == "full-2"; }, 30s)) << cachedPlaylistId();
  expectWhole("after");
  const std::string all = player->out().substr(outBefore);
  EXPECT_EQ(count(all, "storage full, saving paused"), 1u) << all;
  EXPECT_EQ(count(all, "storage has room again"), 1u) << all;
}

// playlist.json: exact text, omissions, atomic replacement and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "player/shell_state.hpp"
#include "support/process.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

using ostrel::testing::TempDir;

TimePoint at(std::string_view s) { return *parseRfc3339(s); }

std::string readText(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<" + r.error().message() + ">";
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "playlist.json") out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(ShellState, ExactTextKeyOrderAndOmissions) {
  PlaylistShell full;
  full.items = {{"L1", "file:///c/layouts/L1.html?v=ab12", 10}, {"L2", "file:///c/layouts/L2.html", 0}};
  full.message = "Standby";
  full.fallbackVideoUrl = "https://cdn/f.mp4";
  full.pairing = PairingShellState{"ABC123", "2026-01-02T03:14:05Z"};

  PlaylistShell pairingNoExpiry;
  pairingNoExpiry.pairing = PairingShellState{"XYZ", ""};

  PlaylistShell callerValues;  // the caller's own beacon fields never survive
  callerValues.beaconPort = 999;
  callerValues.beaconKey = "caller-key";
  callerValues.updatedAt = "1999-01-01T00:00:00Z";

  struct Case {
    std::string name;
    PlaylistShell shell;
    int port;
    std::string key;
    std::string want;
  } cases[] = {
      {"everything", full, 41234, "device-0011223344556677",
       R"({"items":[{"id":"L1","url":"file:///c/layouts/L1.html?v=ab12","durationSeconds":10},)"
       R"({"id":"L2","url":"file:///c/layouts/L2.html","durationSeconds":0}],"updatedAt":"2026-01-02T03:04:05Z",)"
       R"("message":"Standby","fallbackVideoUrl":"https://cdn/f.mp4",)"
       R"("pairing":{"code":"ABC123","expiresAt":"2026-01-02T03:14:05Z"},)"
       R"("beaconPort":41234,"beaconKey":"device-0011223344556677"})"},
      {"nothing to play, beacon down", PlaylistShell{}, 0, "device-k",
       R"({"items":[],"updatedAt":"2026-01-02T03:04:05Z","beaconKey":"device-k"})"},
      {"pairing without expiry", pairingNoExpiry, 8080, "k",
       R"({"items":[],"updatedAt":"2026-01-02T03:04:05Z","pairing":{"code":"XYZ"},"beaconPort":8080,"beaconKey":"k"})"},
      {"caller's beacon values replaced", callerValues, 0, "k",
       R"({"items":[],"updatedAt":"2026-01-02T03:04:05Z","beaconKey":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = writeShellState(dir.path(), c.shell, c.port, c.key, at("2026-01-02T03:04:05.999Z"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readText(dir.path() / "playlist.json"), c.want);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    if (auto mode = ostrel::testing::fileMode(dir.path() / "playlist.json")) {
      EXPECT_EQ(*mode, 0644u);
    }
  }
}

TEST(ShellState, ConsecutiveWritesDifferOnlyInUpdateTime) {
  TempDir dir;
  PlaylistShell s;
  s.items = {{"L1", "file:///x.html", 5}};
  s.message = "m";
  ASSERT_TRUE(writeShellState(dir.path(), s, 1234, "k", at("2026-01-02T03:04:05Z")));
  Json first = Json::parse(readText(dir.path() / "playlist.json"));
  ASSERT_TRUE(writeShellState(dir.path(), s, 1234, "k", at("2026-01-02T03:04:08Z")));
  Json second = Json::parse(readText(dir.path() / "playlist.json"));
  EXPECT_EQ(first["updatedAt"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(second["updatedAt"], "2026-01-02T03:04:08Z");
  first.erase("updatedAt");
  second.erase("updatedAt");
  EXPECT_EQ(first, second);
}

TEST(ShellState, FailedWriteLeavesEarlierFileUntouched) {
  TempDir dir;
  PlaylistShell s;
  s.items = {{"old", "file:///old.html", 5}};
  ASSERT_TRUE(writeShellState(dir.path(), s, 0, "k", at("2026-01-02T03:04:05Z")));
  std::string before = readText(dir.path() / "playlist.json");

  // The temporary file cannot be created: a folder stands in its way.
  fs::create_directory(dir.path() / "playlist.json.tmp");
  s.items = {{"new", "file:///new.html", 5}};
  EXPECT_FALSE(writeShellState(dir.path(), s, 0, "k", at("2026-01-02T03:04:09Z")));
  EXPECT_EQ(readText(dir.path() / "playlist.json"), before);

  // A missing cache folder is a failure too, and creates nothing.
  EXPECT_FALSE(writeShellState(dir.path() / "gone", s, 0, "k", at("2026-01-02T03:04:09Z")));
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(ShellState, InvalidUtf8InCallerTextStillWrites) {
  TempDir dir;
  PlaylistShell s;
  s.message = "caf\xE9";  // Latin-1, not UTF-8
  ASSERT_TRUE(writeShellState(dir.path(), s, 0, "k", at("2026-01-02T03:04:05Z")));
  Json j = Json::parse(readText(dir.path() / "playlist.json"));
  EXPECT_EQ(j["message"], "caf\xEF\xBF\xBD");
}

// Readers polling the file while several tasks rewrite it always see one
// whole, valid record, and no temporary file is left behind.
TEST(ShellState, ConcurrentWritersNeverCorruptTheFile) {
  // The writers replace the file while the reader below holds it open.
  if (ostrel::testing::underWine() && !ostrel::testing::canReplaceOpenFiles())
    GTEST_SKIP() << "Wine lacks POSIX-semantics rename (FileRenameInfoEx) to replace a file a reader holds open";
  TempDir dir;
  const fs::path file = dir.path() / "playlist.json";
  ASSERT_TRUE(writeShellState(dir.path(), PlaylistShell{}, 0, "k", at("2026-01-02T03:04:05Z")));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      auto text = readFile(file);
      if (!text) {
        ++bad;
        continue;
      }
      try {
        Json j = Json::parse(*text);
        // Writer w writes w+1 items, all tagged with its number.
        const auto& items = j.at("items");
        std::string tag = items.empty() ? "" : items[0].at("id").get<std::string>().substr(0, 2);
        for (const auto& it : items)
          if (it.at("id").get<std::string>().substr(0, 2) != tag) ++bad;
        if (!items.empty() && items.size() != static_cast<size_t>(tag[1] - '0') + 1) ++bad;
      } catch (const std::exception&) {
        ++bad;
      }
      ++reads;
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        for (int n = 0; n < 25; ++n) {
          PlaylistShell s;
          for (int i = 0; i <= w; ++i)
            s.items.push_back(
                {std::string("w").append(std::to_string(w)) + "-" + std::to_string(n) + "-" + std::to_string(i),
                 "file:///p" + std::string(200, 'x') + ".html", n});
          s.message = std::string(static_cast<size_t>(50 * w), 'm');
          if (!writeShellState(dir.path(), s, 1000 + w, "k", at("2026-01-02T03:04:05Z"))) ++bad;
        }
      });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(leftovers(dir.path()).empty());
  EXPECT_TRUE(Json::accept(readText(file)));
}

TEST(ShellState, BeaconKeyIsMadeOncePerProcess) {
  std::vector<std::string> seen(4);
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = beaconKey(); });
  }
  // "device-" and 16 lower-case hex digits.
  ASSERT_EQ(seen[0].size(), 23u) << seen[0];
  EXPECT_TRUE(seen[0].starts_with("device-")) << seen[0];
  EXPECT_EQ(seen[0].find_first_not_of("0123456789abcdef", 7), std::string::npos) << seen[0];
  for (const auto& k : seen) EXPECT_EQ(k, seen[0]);
  EXPECT_EQ(&beaconKey(), &beaconKey());
}

TEST(ShellState, WriterUsesItsBeaconPortKeyAndClock) {
  TempDir dir;
  ManualClock clock(at("2026-03-04T05:06:07Z"));
  ShellStateWriter writer(dir.path(), clock);
  PlaylistShell s;
  s.items = {{"test-content", "file:///t.html", 30}};
  s.beaconPort = 1;
  s.beaconKey = "forged";

  writer.write(s);  // beacon not running
  Json j = Json::parse(readText(dir.path() / "playlist.json"));
  EXPECT_FALSE(j.contains("beaconPort"));
  EXPECT_EQ(j["beaconKey"], beaconKey());
  EXPECT_EQ(j["updatedAt"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(j["items"][0]["id"], "test-content");

  writer.setBeaconPort(40123);
  writer.write(s);
  j = Json::parse(readText(dir.path() / "playlist.json"));
  EXPECT_EQ(j["beaconPort"], 40123);
  EXPECT_EQ(j["beaconKey"], beaconKey());
}

TEST(ShellState, ATakeoverThatOpensWhileThePlaylistWriteDecidesLandsAfterIt) {
  TempDir dir;
  ManualClock clock;
  ShellStateWriter writer(dir.path(), clock);
  PlaylistShell playlist;
  playlist.items = {{"L1", "file:///l1.html", 10}};
  PlaylistShell takeover;
  takeover.items = {{"ai-override-t1", "file:///promo.html", 86400}};

  // A window already open: the playlist is not written.
  writer.writeUnless([] { return true; }, playlist);
  EXPECT_FALSE(fs::exists(dir.path() / "playlist.json"));

  // Just after the check, the takeover opens its window and writes its item;
  // given time to finish, it must not get in before the playlist.
  std::atomic<bool> takeoverWritten{false};
  std::jthread other;
  writer.writeUnless(
      [&] {
        other = std::jthread([&] {
          writer.write(takeover);
          takeoverWritten = true;
        });
        (void)ostrel::testing::eventually([&] { return takeoverWritten.load(); }, std::chrono::milliseconds(300));
        return false;
      },
      playlist);
  other.join();
  Json j = Json::parse(readText(dir.path() / "playlist.json"));
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["id"], "ai-override-t1");
}

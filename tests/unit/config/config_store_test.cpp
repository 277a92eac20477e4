#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/config_store.hpp"
#include "data_folder_test_fixture.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

class ConfigStoreTest : public ostrel::testing::DataFolderTest {
protected:
  // An executable file, so that a browser path names a program found here:
  // executable by its mode on POSIX, by its ".exe" on Windows.
  std::string program(const std::string& name) { return write(name + ".exe", "#!/bin/sh\n", 0755); }
};

template <class T>
using MemberType = std::remove_cvref_t<decltype(std::declval<Config&>().*std::declval<T>())>;

// A value for row i that no other row and no default holds.
void setDistinct(Config& c, const ConfigKey& k, size_t i, const std::string& tag) {
  std::visit(
      [&](auto m) {
        using T = MemberType<decltype(m)>;
        if constexpr (std::is_same_v<T, std::string>) c.*m = tag + "-" + std::to_string(i) + "-" + std::string(k.name);
        else if constexpr (std::is_same_v<T, int64_t>) c.*m = 1000 + static_cast<int64_t>(i);
        else c.*m = !(Config{}.*m);
      },
      k.member);
}

bool sameField(const Config& a, const Config& b, const ConfigKey& k) {
  return std::visit([&](auto m) { return a.*m == b.*m; }, k.member);
}

std::string fieldText(const Config& c, const ConfigKey& k) {
  return std::visit(
      [&](auto m) {
        using T = MemberType<decltype(m)>;
        if constexpr (std::is_same_v<T, std::string>) return c.*m;
        else return std::to_string(c.*m);
      },
      k.member);
}

}  // namespace

// A key added to the record but left out of one of the readers or writers
// fails here: every row is written, read back and lands in its own member.
TEST(ConfigKeysTest, EveryKeyRoundTripsThroughTheFileText) {
  Config c;
  for (size_t i = 0; i < configKeys().size(); ++i) setDistinct(c, configKeys()[i], i, "v");
  const std::string text = serializeConfig(c);
  auto back = decodeConfig(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  Config expected;
  for (size_t i = 0; i < configKeys().size(); ++i) {
    const ConfigKey& k = configKeys()[i];
    setDistinct(expected, k, i, "v");
    EXPECT_TRUE(sameField(*back, expected, k)) << k.name << ": " << fieldText(*back, k);
    const std::string quoted = fmt::format("\"{}\": ", k.name);
    ASSERT_NE(text.find(quoted), std::string::npos) << k.name;
    EXPECT_EQ(text.find(quoted), text.rfind(quoted)) << k.name;
  }
  // Every key is read in any letter case.
  std::string shouted = text;
  for (const ConfigKey& k : configKeys()) {
    const std::string quoted = fmt::format("\"{}\": ", k.name);
    shouted.replace(shouted.find(quoted), quoted.size(), toUpper(quoted));
  }
  ASSERT_EQ(shouted.find(std::string("\"") + std::string(configKeys()[0].name)), std::string::npos);
  auto upper = decodeConfig(shouted);
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(*upper, c);
}

TEST(ConfigKeysTest, FileTextIsByteForByteStable) {
  Config c;
  c.apiBaseUrl = "https://svc.example";
  c.deviceId = "dev-1";
  c.deviceName = "Lobby \"A\"";
  c.platform = "linux";
  c.token = "tok";
  c.pairingSecret = "s";
  c.cacheDir = "/var/cache/ostrel";
  c.heartbeatIntervalSeconds = 30;
  c.playlistIntervalSeconds = -2;
  c.commandIntervalSeconds = 9223372036854775807LL;
  c.updateIntervalHours = 6;
  c.renderer = "console";
  c.chromiumPath = "/usr/bin/chromium";
  c.allowSystemCommands = true;
  c.visionScript = "/opt/v.py";
  c.lastStagedSha = "abc";
  EXPECT_EQ(serializeConfig(c), R"({
  "apiBaseUrl": "https://svc.example",
  "deviceId": "dev-1",
  "deviceName": "Lobby \"A\"",
  "platform": "linux",
  "token": "tok",
  "tokenExpiresAt": "",
  "pairingCode": "",
  "pairingExpiresAt": "",
  "pairingSecret": "s",
  "cacheDir": "/var/cache/ostrel",
  "heartbeatIntervalSeconds": 30,
  "playlistIntervalSeconds": -2,
  "commandIntervalSeconds": 9223372036854775807,
  "healthIntervalSeconds": 0,
  "updateIntervalHours": 6,
  "maxMediaMB": 0,
  "renderer": "console",
  "chromiumPath": "/usr/bin/chromium",
  "allowSystemCommands": true,
  "visionScript": "/opt/v.py",
  "lastStagedSha": "abc"
})");
}

TEST(ConfigKeysTest, WrongTypesNameTheFirstBadKeyInKeyOrder) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"renderer":5})", "json: cannot unmarshal number into config field renderer of type string"},
      {R"({"allowSystemCommands":"yes"})",
       "json: cannot unmarshal string into config field allowSystemCommands of type bool"},
      {R"({"allowSystemCommands":1})", "json: cannot unmarshal number into config field allowSystemCommands of type bool"},
      {R"({"HEALTHINTERVALSECONDS":1.5})",
       "json: cannot unmarshal number into config field healthIntervalSeconds of type int"},
      {R"({"updateIntervalHours":true})", "json: cannot unmarshal boolean into config field updateIntervalHours of type int"},
      {R"({"heartbeatIntervalSeconds":[1]})",
       "json: cannot unmarshal array into config field heartbeatIntervalSeconds of type int"},
      {R"({"updateIntervalHours":18446744073709551615})",
       "json: cannot unmarshal number into config field updateIntervalHours of type int"},
      {R"({"renderer":1,"token":{}})", "json: cannot unmarshal object into config field token of type string"},
      {R"({"allowSystemCommands":"x","apiBaseUrl":3})",
       "json: cannot unmarshal number into config field apiBaseUrl of type string"},
      {"[]", "json: cannot unmarshal array into the config record"},
      {"\"s\"", "json: cannot unmarshal string into the config record"},
  };
  for (const Case& tc : cases) {
    auto c = decodeConfig(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_EQ(c.error().message(), tc.error) << tc.text;
  }
  // Nulls leave the record untouched; the lowest 64-bit number is in range.
  auto ok = decodeConfig(R"({"token":null,"allowSystemCommands":null,"healthIntervalSeconds":-9223372036854775808})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->token, "");
  EXPECT_EQ(ok->healthIntervalSeconds, INT64_MIN);
}

TEST_F(ConfigStoreTest, LayeredLoadTakesExactlyTheIdentityKeysFromTheIdentityFile) {
  const std::set<std::string> identity = {"deviceId",       "deviceName",        "token",
                                          "tokenExpiresAt", "pairingCode",       "pairingExpiresAt",
                                          "installationCode", "pairingSecret",   "lastAppliedVersion",
                                          "lastAppliedSha", "lastStagedVersion", "lastStagedSha"};
  Config settings, ident;
  for (size_t i = 0; i < configKeys().size(); ++i) {
    setDistinct(settings, configKeys()[i], i, "settings");
    setDistinct(ident, configKeys()[i], i + 100, "identity");
  }
  // Browser paths must name programs, or the load repairs them away.
  settings.chromiumPath = program("settings-browser");
  ident.chromiumPath = program("identity-browser");
  ident.allowSystemCommands = !settings.allowSystemCommands;
  const std::string settingsPath = (dir / "settings.json").string();
  const std::string identityPath = (dir / "identity.json").string();
  ASSERT_TRUE(writeFileAtomic(settingsPath, serializeConfig(settings)));
  ASSERT_TRUE(writeFileAtomic(identityPath, serializeConfig(ident)));
  auto merged = loadLayeredConfig(settingsPath, identityPath);
  ASSERT_TRUE(merged) << merged.error().message();
  for (const ConfigKey& k : configKeys()) {
    const bool fromIdentity = identity.contains(std::string(k.name));
    EXPECT_TRUE(sameField(*merged, fromIdentity ? ident : settings, k))
        << k.name << " = " << fieldText(*merged, k);
  }
}

TEST(ConfigKeysTest, KeepRepairsTakesRepairsOnlyWhereTheRecordDidNotMoveOn) {
  struct Case {
    const char* what;
    std::string Config::*field;
    std::string before, repaired, running, expected;
  } text[] = {
      {"repaired, untouched", &Config::chromiumPath, "", "/usr/bin/chromium", "", "/usr/bin/chromium"},
      {"repaired, changed meanwhile", &Config::chromiumPath, "", "/usr/bin/chromium", "/opt/edge", "/opt/edge"},
      {"not repaired, changed meanwhile", &Config::token, "old", "old", "new", "new"},
      {"repaired, cleared meanwhile", &Config::renderer, "", "chromium", "", "chromium"},
      {"repaired from a value, changed meanwhile", &Config::apiBaseUrl, "x", "http://localhost:3000", "y", "y"},
  };
  for (const Case& tc : text) {
    Config before, repaired, running;
    before.*tc.field = tc.before;
    repaired.*tc.field = tc.repaired;
    running.*tc.field = tc.running;
    Config others = running;
    keepRepairs(running, before, repaired);
    EXPECT_EQ(running.*tc.field, tc.expected) << tc.what;
    others.*tc.field = running.*tc.field;
    EXPECT_EQ(running, others) << tc.what << ": another field moved";
  }
  struct Number {
    int64_t before, repaired, running, expected;
  } numbers[] = {{0, 30, 0, 30}, {0, 30, 45, 45}, {-4, 30, 0, 0}, {12, 12, 7, 7}};
  for (const Number& tc : numbers) {
    Config before, repaired, running;
    before.heartbeatIntervalSeconds = tc.before;
    repaired.heartbeatIntervalSeconds = tc.repaired;
    running.heartbeatIntervalSeconds = tc.running;
    keepRepairs(running, before, repaired);
    EXPECT_EQ(running.heartbeatIntervalSeconds, tc.expected) << tc.before << " " << tc.running;
  }
}

// Whichever key changed while a save was under way keeps its newer value;
// every other key takes what the save made of it.
TEST(ConfigKeysTest, KeepRepairsWalksEveryKey) {
  Config before, repaired;
  for (size_t i = 0; i < configKeys().size(); ++i) setDistinct(repaired, configKeys()[i], i, "repaired");
  for (size_t i = 0; i < configKeys().size(); ++i) {
    const ConfigKey& moved = configKeys()[i];
    Config running = before;
    setDistinct(running, moved, i + 500, "newer");
    const Config newer = running;
    keepRepairs(running, before, repaired);
    for (const ConfigKey& k : configKeys())
      EXPECT_TRUE(sameField(running, &k == &moved ? newer : repaired, k)) << "moved " << moved.name << ", checked " << k.name;
  }
}

TEST_F(ConfigStoreTest, SnapshotIsACopyAndUpdateChangesTheRecord) {
  Config initial;
  initial.deviceId = "d1";
  ConfigStore store(initial, (dir / "c.json").string());
  EXPECT_EQ(store.path(), (dir / "c.json").string());
  Config snap = store.snapshot();
  EXPECT_EQ(snap, initial);
  store.update([](Config& c) {
    c.deviceId = "d2";
    c.healthIntervalSeconds = 77;
  });
  EXPECT_EQ(snap.deviceId, "d1");
  Config after = store.snapshot();
  EXPECT_EQ(after.deviceId, "d2");
  EXPECT_EQ(after.healthIntervalSeconds, 77);
  snap.deviceId = "local";
  EXPECT_EQ(store.snapshot().deviceId, "d2");
  EXPECT_FALSE(fs::exists(dir / "c.json"));  // nothing is written until a save
}

TEST_F(ConfigStoreTest, SaveWritesTheRepairedRecordAtomicallyAndKeepsTheRepairs) {
  const fs::path path = dir / "new" / "folder" / "config.json";
  Config initial;
  initial.token = "tok";
  initial.heartbeatIntervalSeconds = 0;
  initial.updateIntervalHours = 12;
  initial.chromiumPath = "/no/such/browser";
  ConfigStore store(initial, path.string());
  ASSERT_TRUE(store.save());
  const Config now = store.snapshot();
  EXPECT_EQ(now.token, "tok");
  EXPECT_EQ(now.heartbeatIntervalSeconds, 30);
  EXPECT_EQ(now.updateIntervalHours, 12);
  EXPECT_EQ(now.chromiumPath, findBrowser());
  EXPECT_EQ(now.cacheDir, (dir / "pd" / "OstrelPlayer" / "cache").string());
  EXPECT_EQ(now.apiBaseUrl, "http://localhost:3000");
  EXPECT_EQ(*readFile(path), serializeConfig(now));
  auto loaded = loadConfig(path.string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, now);
  // Replaced by rename: no temporary left behind, owner-only like before.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  if (auto mode = ostrel::testing::fileMode(path)) {
    EXPECT_EQ(*mode, 0600u);
  }
}

TEST_F(ConfigStoreTest, FailedSaveStillRepairsTheRunningRecord) {
  ASSERT_TRUE(writeFileAtomic(dir / "file", "x"));
  Config initial;
  initial.playlistIntervalSeconds = -1;
  initial.deviceName = "screen";
  ConfigStore store(initial, (dir / "file" / "config.json").string());
  EXPECT_FALSE(store.save());
  const Config now = store.snapshot();
  EXPECT_EQ(now.playlistIntervalSeconds, 20);
  EXPECT_EQ(now.deviceName, "screen");
  EXPECT_EQ(now.renderer, "chromium");
}

// A save that failed (a full disk, a folder not there) is made good by the
// next call of saveIfBehind, once the file can be written; while the file is
// up to date that call writes nothing.
TEST_F(ConfigStoreTest, AFailedSaveIsMadeGoodLaterAndOnlyThen) {
  ASSERT_TRUE(writeFileAtomic(dir / "data", "in the folder's place"));
  Config initial;
  initial.deviceName = "screen";
  const fs::path path = dir / "data" / "config.json";
  ConfigStore store(initial, path.string());
  EXPECT_TRUE(store.saveIfBehind());  // nothing saved yet, nothing failed yet
  EXPECT_FALSE(store.save());
  store.update([](Config& c) { c.token = "new-token"; });
  EXPECT_FALSE(store.saveIfBehind());  // still no folder

  fs::remove(dir / "data");
  fs::create_directories(dir / "data");
  ASSERT_TRUE(store.saveIfBehind());
  auto saved = loadConfig(path.string());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->token, "new-token");
  EXPECT_EQ(saved->deviceName, "screen");

  // Up to date: nothing is written again.
  fs::remove(path);
  EXPECT_TRUE(store.saveIfBehind());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesAndSavesLeaveAWholeFileAndTheLatestRecord) {
  // Saves replace the file while the reader below holds it open.
  if (ostrel::testing::underWine() && !ostrel::testing::canReplaceOpenFiles())
    GTEST_SKIP() << "Wine lacks POSIX-semantics rename (FileRenameInfoEx) to replace a file a reader holds open";
  const std::string path = (dir / "config.json").string();
  ConfigStore store(defaultConfig(), path);
  ASSERT_TRUE(store.save());
  constexpr int kWriters = 3, kSavers = 2, kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i)
        store.update([&](Config& c) {
          c.deviceName = "writer-" + std::to_string(w) + "-" + std::to_string(i);
          // Now and then an interval the next save must repair.
          c.heartbeatIntervalSeconds = i % 3 == 0 ? 0 : i;
        });
    });
  for (int s = 0; s < kSavers; ++s)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) EXPECT_TRUE(store.save());
    });
  // A reader of the file only ever sees a whole record.
  std::thread reader([&] {
    while (!done) {
      auto text = readFile(path);
      if (!text || !decodeConfig(*text)) ++badReads;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  ASSERT_TRUE(store.save());
  const Config now = store.snapshot();
  EXPECT_GE(now.heartbeatIntervalSeconds, 1);
  EXPECT_EQ(now.deviceName.rfind("writer-", 0), 0u) << now.deviceName;
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, serializeConfig(now));
  auto decoded = decodeConfig(*text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, now);
}

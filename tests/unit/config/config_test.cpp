#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "config/config.hpp"
#include "data_folder_test_fixture.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

class ConfigTest : public ostrel::testing::DataFolderTest {};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaultsAndFirstSaveWritesEveryKey) {
  auto c = loadConfig((dir / "none.json").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->apiBaseUrl, "http://localhost:3000");
  EXPECT_EQ(c->cacheDir, (dir / "pd" / "OstrelPlayer" / "cache").string());
  EXPECT_EQ(c->heartbeatIntervalSeconds, 30);
  EXPECT_EQ(c->renderer, "chromium");
  EXPECT_EQ(c->platform, "windows");
  std::string path = platformDefaults().ConfigPath;
  EXPECT_EQ(path, (dir / "pd" / "OstrelPlayer" / "config.json").string());
  ASSERT_TRUE(saveConfig(path, *c));
  std::string text = *readFile(path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\n  \"apiBaseUrl\": "), 1u);
  for (const char* optional : {"installationCode", "pythonPath", "visionScript", "lastAppliedVersion",
                               "lastAppliedSha", "lastStagedVersion", "lastStagedSha"})
    EXPECT_EQ(text.find(optional), std::string::npos) << optional;
  if (auto mode = ostrel::testing::fileMode(path)) {
    EXPECT_EQ(*mode, 0600u);
  }
}

TEST_F(ConfigTest, KeysInTableOrderWithOptionalsWhenSet) {
  Config c = defaultConfig();
  c.installationCode = "ABC";
  c.lastStagedSha = "ff";
  std::string text = serializeConfig(c);
  const char* order[] = {"apiBaseUrl", "deviceId", "deviceName", "platform", "token", "tokenExpiresAt",
                         "pairingCode", "pairingExpiresAt", "installationCode", "pairingSecret", "cacheDir",
                         "heartbeatIntervalSeconds", "playlistIntervalSeconds", "commandIntervalSeconds",
                         "healthIntervalSeconds", "updateIntervalHours", "maxMediaMB", "renderer", "chromiumPath",
                         "allowSystemCommands", "lastStagedSha"};
  size_t pos = 0;
  for (const char* k : order) {
    size_t at = text.find(std::string("\"") + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, pos) << k;
    pos = at;
  }
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsSavedReplacedNotLost) {
  // An installation code or a data folder from a Latin-1 environment.
  Config c = defaultConfig();
  c.installationCode = "AB\xe9";
  c.cacheDir = "/data/caf\xe9/cache";
  const std::string path = (dir / "latin1.json").string();
  ASSERT_TRUE(saveConfig(path, c));
  auto back = loadConfig(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->installationCode, "AB\xef\xbf\xbd");
  EXPECT_EQ(back->cacheDir, "/data/caf\xef\xbf\xbd/cache");
  EXPECT_EQ(back->heartbeatIntervalSeconds, 30);
}

TEST_F(ConfigTest, RepairsIntervalsEmptiesAndMissingBrowser) {
  std::string p = write("c.json", R"({"HEARTBEATINTERVALSECONDS":0,"playlistIntervalSeconds":-4,
    "commandIntervalSeconds":0,"healthIntervalSeconds":0,"updateIntervalHours":0,"renderer":"",
    "chromiumPath":"/no/such/browser","apiBaseUrl":"","unknownKey":[1,2]})");
  auto c = loadConfig(p);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->heartbeatIntervalSeconds, 30);
  EXPECT_EQ(c->playlistIntervalSeconds, 20);
  EXPECT_EQ(c->commandIntervalSeconds, 10);
  EXPECT_EQ(c->healthIntervalSeconds, 60);
  EXPECT_EQ(c->updateIntervalHours, 6);
  EXPECT_EQ(c->maxMediaMB, 2048);
  EXPECT_EQ(c->renderer, "chromium");
  EXPECT_EQ(c->apiBaseUrl, "http://localhost:3000");
  EXPECT_EQ(c->chromiumPath, findBrowser());
  // No upper bound.
  auto big = loadConfig(write("b.json", R"({"heartbeatIntervalSeconds":100000})"));
  EXPECT_EQ(big->heartbeatIntervalSeconds, 100000);
}

TEST_F(ConfigTest, MalformedOrMistypedFileIsAnError) {
  EXPECT_FALSE(loadConfig(write("a.json", "{\"token\":")));
  EXPECT_FALSE(loadConfig(write("b.json", R"({"heartbeatIntervalSeconds":"30"})")));
  EXPECT_FALSE(loadConfig(write("c.json", R"({"allowSystemCommands":"yes"})")));
  EXPECT_FALSE(loadConfig(write("d.json", "[]")));
  fs::create_directories(dir / "adir.json");
  EXPECT_FALSE(loadConfig((dir / "adir.json").string()));
  // Beyond the 64-bit range: an error, never a wrapped negative value.
  auto big = loadConfig(write("e.json", R"({"heartbeatIntervalSeconds":9223372036854775808})"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("heartbeatIntervalSeconds"), std::string::npos) << big.error().message();
  auto top = loadConfig(write("f.json", R"({"heartbeatIntervalSeconds":9223372036854775807})"));
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->heartbeatIntervalSeconds, 9223372036854775807LL);
}

TEST_F(ConfigTest, BareNullIsAnEmptyRecord) {
  auto c = loadConfig(write("null.json", " null "));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->heartbeatIntervalSeconds, 30);
  EXPECT_EQ(c->renderer, "chromium");
  EXPECT_TRUE(c->token.empty());
}

TEST_F(ConfigTest, LayeredLoadTakesIdentityOnlyWithToken) {
  std::string defaults = write("defaults.json", R"({"apiBaseUrl":"http://svc","deviceId":"from-defaults",
    "installationCode":"INST"})");
  std::string noToken = write("id1.json", R"({"deviceId":"id-dev","pairingCode":"P1","apiBaseUrl":"http://other"})");
  auto a = loadLayeredConfig(defaults, noToken);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->deviceId, "from-defaults");
  EXPECT_EQ(a->pairingCode, "");
  EXPECT_EQ(a->installationCode, "INST");

  std::string withToken = write("id2.json", R"({"deviceId":"id-dev","token":"t","apiBaseUrl":"http://other",
    "lastAppliedVersion":"1.2.3"})");
  auto b = loadLayeredConfig(defaults, withToken);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->deviceId, "id-dev");
  EXPECT_EQ(b->token, "t");
  EXPECT_EQ(b->installationCode, "");  // the empty identity value wins
  EXPECT_EQ(b->lastAppliedVersion, "1.2.3");
  EXPECT_EQ(b->apiBaseUrl, "http://svc");  // settings stay with the defaults file

  std::string broken = write("id3.json", "{not json");
  EXPECT_TRUE(loadLayeredConfig(defaults, broken));  // ignored silently
  EXPECT_FALSE(loadLayeredConfig(broken, defaults));  // the settings file itself must load
}

TEST_F(ConfigTest, DefaultConfigPathPrefersEnvironment) {
  ostrel::testing::setEnv("OSTREL_PLAYER_CONFIG", "/some/where.json");
  EXPECT_EQ(defaultConfigPath(), "/some/where.json");
  ostrel::testing::unsetEnv("OSTREL_PLAYER_CONFIG");
  EXPECT_EQ(defaultConfigPath(), platformDefaults().ConfigPath);
}

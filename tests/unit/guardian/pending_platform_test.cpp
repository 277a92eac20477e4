// The guardian's install refuses a genuinely signed build made for the other
// system: the same key signs both, and the installed file is the guardian's
// own program too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "guardian/pending.hpp"
#include "support/process.hpp"
#include "unit/update/update_fixture.hpp"
#include "update/install.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
using ostrel::testing::fakeBuild;
using ostrel::testing::hashOf;
using ostrel::testing::signPinned;
namespace fs = std::filesystem;

TEST(PendingUpdatePlatform, ASignedBuildForTheOtherSystemIsRefusedBeforeTheSwap) {
  for (bool otherSystem : {true, false}) {
    TempDir dir("pending-platform");
    GuardianPaths paths{dir.path() / "OstrelPlayer"};
    const fs::path target = dir.path() / "app" / "ostrel-player";
    const std::string running = fakeBuild("1.0.0");
    fs::create_directories(paths.ostrelStagingDir());
    fs::create_directories(paths.guardianWorkDir());
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(writeFileAtomic(target, running, 0755));
    const std::string next =
        fakeBuild("1.1.0", 0, otherSystem ? ostrel::testing::otherHeader() : ostrel::testing::hostHeader());
    const fs::path staged = paths.ostrelStagingDir() / "ostrel-player.1.1.0";
    ASSERT_TRUE(writeFileAtomic(staged, next));
    ASSERT_TRUE(writeFileAtomic(paths.ostrelStagingDir() / kPendingUpdateFile,
                                encodePendingUpdate({"1.1.0", sha256Hex(next), signPinned(next), staged.string()})));
    std::vector<std::string> logged;
    int bounces = 0;
    applyPendingUpdate(PendingInstall{
        .paths = paths,
        .target = target,
        .runningVersion = "1.0.0",
        .pinnedKey = std::string(buildUpdateKeyHex()),
        .log = [&](const std::string& l) { logged.push_back(l); },
        .bounce = [&] { ++bounces; },
        .sleep = [](std::chrono::milliseconds) {},
    });
    ASSERT_EQ(logged.size(), 1u) << otherSystem;
    EXPECT_FALSE(fs::exists(paths.ostrelStagingDir() / kPendingUpdateFile)) << otherSystem;
    if (otherSystem) {
#ifdef _WIN32
      EXPECT_EQ(logged[0], "staged build refused: build is for linux-amd64, not windows-amd64; discarding");
#else
      EXPECT_EQ(logged[0], "staged build refused: build is for windows-amd64, not linux-amd64; discarding");
#endif
      EXPECT_EQ(hashOf(target), sha256Hex(running));
      EXPECT_FALSE(fs::exists(target.string() + ".old"));
      EXPECT_EQ(bounces, 0);
    } else {
      EXPECT_EQ(logged[0], "installed 1.1.0 into " + target.string());
      EXPECT_EQ(hashOf(target), sha256Hex(next));
      EXPECT_EQ(bounces, 1);
    }
  }
}

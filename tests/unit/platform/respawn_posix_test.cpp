#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "platform/respawn.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace ostrel::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Respawn, CopyRunsDetachedWithTheMarkerAndTheSameArguments) {
  TempDir dir("respawn");
  const fs::path script = dir.path() / "player.sh";
  const fs::path out = dir.path() / "out.txt";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s|%s|%s|%s\\n' \"$ZARNITH_RESPAWN\" \"$1\" \"$2\" \"$(ps -o sid= -p $$ | tr -d ' ')\" > "
                        << out.string() << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ZARNITH_RESPAWN", "true", 1);  // replaced, never doubled
  auto pid = spawnDetached(script.string(), {"--config", "/tmp/a b.json"});
  ::unsetenv("ZARNITH_RESPAWN");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }, 30s));
  int status = 0;
  ::waitpid(static_cast<pid_t>(*pid), &status, 0);
  auto text = readFile(out);
  ASSERT_TRUE(text);
  // Its own session: the copy's session id is its own pid.
  EXPECT_EQ(*text, "1|--config|/tmp/a b.json|" + std::to_string(*pid) + "\n");

  auto missing = spawnDetached((dir.path() / "nope").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
}

TEST(Respawn, ThreeAttemptsWithTheirPausesThenStaysAlive) {
  clearRelaunchPending();
  std::vector<std::string> steps;
  int starts = 0;
  RespawnSteps s{
      .exePath = [] { return std::string("/opt/ostrel/ostrel-player"); },
      .start = [&]() -> Result<long> {
        ++starts;
        steps.push_back("start");
        return fail("resource busy");
      },
      .exit = [&] { steps.push_back("exit"); },
      .sleep = [&](std::chrono::milliseconds d) { steps.push_back("sleep " + std::to_string(d.count())); },
  };
  respawnWith(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "sleep 2000", "start", "sleep 10000", "start"}));
  EXPECT_TRUE(relaunchPending());

  // Success on the second attempt exits at once.
  clearRelaunchPending();
  steps.clear();
  starts = 0;
  s.start = [&]() -> Result<long> {
    steps.push_back("start");
    if (++starts == 1) return fail("busy");
    return 42L;
  };
  respawnWith(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "sleep 2000", "start", "exit"}));
  EXPECT_FALSE(relaunchPending());

  // No executable: nothing is tried.
  steps.clear();
  s.exePath = [] { return std::string(); };
  respawnWith(s);
  EXPECT_TRUE(steps.empty());
}

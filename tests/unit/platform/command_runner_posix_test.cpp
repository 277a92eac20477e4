// The real machine's runner: which streams come back, and which of the two
// time limits (the runner's own, the run's) holds.
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "platform/command_runner.hpp"

using namespace ostrel;
using namespace std::chrono_literals;

TEST(SystemRunner, OutputStreams) {
  const std::vector<std::string> both = {"sh", "-c", "echo out; echo err >&2"};
  auto all = systemRunner().run(both);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "out\nerr\n");
  auto out = systemRunner().runWith(both, {.withStderr = false});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\n");
  auto failed = systemRunner().run({"sh", "-c", "echo why >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3: why");
  EXPECT_EQ(systemRunner().run({}).error().message(), "invalid command");
}

TEST(SystemRunner, TheTighterLimitEndsTheRun) {
  // Each tool would run half a minute: only a limit ends it this early.
  const std::vector<std::string> slow = {"sleep", "30"};
  SystemRunner limited(100ms);
  SystemRunner generous(std::chrono::hours(1));
  struct Case {
    const char* what;
    CommandRunner& runner;
    std::optional<std::chrono::milliseconds> runLimit;
  };
  const Case cases[] = {
      {"the runner's limit", limited, std::nullopt},
      {"the run's limit below the runner's", generous, 100ms},
      {"the runner's limit below the run's", limited, std::chrono::hours(1)},
      {"the run's limit, the runner has none", systemRunner(), 100ms},
  };
  for (const auto& c : cases) {
    auto r = c.runner.runWith(slow, {.limit = c.runLimit});
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find<ToolTimedOut>(), nullptr) << c.what << ": " << r.error().message();
  }
  // Within its limits a tool runs to its end.
  auto quick = generous.runWith({"sh", "-c", "echo done"}, {.limit = std::chrono::hours(1)});
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(*quick, "done\n");
}

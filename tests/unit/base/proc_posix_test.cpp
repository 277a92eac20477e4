// Running tools through a POSIX shell: combined output, exit statuses, the
// time limit, and which descriptors a tool inherits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc.hpp"

using namespace ostrel;

TEST(RunCmd, ErrorsCarryCombinedOutput) {
  auto empty = runCmd({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid command");

  EXPECT_TRUE(runCmd({"true"}));
  auto bad = runCmd({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 3: out\nerr");

  auto missing = runCmd({"no-such-tool-ostrel"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-tool-ostrel"), std::string::npos);

  auto out = runCmdOutput({"sh", "-c", "printf hello"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
}

TEST(RunCmd, TimeoutKillsTheTool) {
  auto start = std::chrono::steady_clock::now();
  auto r = runCmdOutput({"sleep", "30"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.error().message().rfind("signal: killed", 0), 0u);
  EXPECT_NE(r.error().find<ToolTimedOut>(), nullptr);
  // A tool that fails by itself, even by the same signal, did not time out.
  for (const char* script : {"exit 3", "kill -KILL $$"}) {
    auto failed = runCmdOutput({"sh", "-c", script}, std::chrono::seconds(30));
    ASSERT_FALSE(failed) << script;
    EXPECT_EQ(failed.error().find<ToolTimedOut>(), nullptr) << script;
  }
}

TEST(RunCmd, ToolsInheritNoDescriptorsButTheirOutput) {
  // A descriptor without close-on-exec, as a listening socket of the
  // single-instance guard has.
  // A high number, so that the descriptors the tool opens itself never match.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  int fd = ::fcntl(low, F_DUPFD, 100);
  ::close(low);
  ASSERT_GE(fd, 100);
  auto out = runCmdOutput({"sh", "-c", "ls /proc/self/fd"});
  ::close(fd);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<int> open;
  std::istringstream in(*out);
  for (int n; in >> n;) open.push_back(n);
  // 0, 1, 2 and the one ls itself opens to read the folder.
  EXPECT_EQ(std::count(open.begin(), open.end(), fd), 0) << *out;
  EXPECT_LE(open.size(), 4u) << *out;
}

TEST(RunCmd, ErrorOutputCanBeLeftOut) {
  const std::vector<std::string> both = {"sh", "-c", "echo out; echo err >&2"};
  auto all = runCmdOutput(both);
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("err"), std::string::npos);
  auto out = runCmdOutput(both, std::nullopt, false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\n");
}

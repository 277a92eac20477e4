#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>
#include <thread>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "support/process.hpp"

using namespace ostrel;

using ostrel::testing::TempDir;

TEST(AtomicWrite, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir d("atomic");
  fs::path f = d.path() / "sub" / "state.json";
  EXPECT_FALSE(writeFileAtomic(f, "x"));  // parent missing and not asked to create it
  ASSERT_TRUE(writeFileAtomic(f, "first", 0600, true));
  ASSERT_TRUE(writeFileAtomic(f, "second", 0600));
  EXPECT_EQ(*readFile(f), "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(fs::path(f.string() + ".tmp")));
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir d("concurrent");
  fs::path f = d.path() / "playlist.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      std::string body(20000, static_cast<char>('a' + w));
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(writeFileAtomic(f, body));
    });
  writers.clear();
  auto got = readFile(f);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
}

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

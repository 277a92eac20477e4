// Long-running children: their environment, folder and output, how they end,
// and the kill of their whole tree when the context ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/child_process.hpp"
#include "support/background.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::testing;

namespace {

bool processGone(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A killed process that nobody has reaped yet is gone too.
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST(RunChild, HowAChildEnds) {
  const Context ctx = Context::background();
  EXPECT_EQ(runChild(ctx, {}).error().message(), "invalid command");
  EXPECT_TRUE(runChild(ctx, {.args = {"sh", "-c", "exit 0"}}));
  EXPECT_EQ(runChild(ctx, {.args = {"sh", "-c", "exit 3"}}).error().message(), "exit status 3");
  EXPECT_EQ(runChild(ctx, {.args = {"sh", "-c", "kill -9 $$"}}).error().message(), "signal: killed");
  auto missing = runChild(ctx, {.args = {"/no/such/detector"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("fork/exec /no/such/detector", 0), 0u) << missing.error().message();
  auto notOnPath = runChild(ctx, {.args = {"no-such-detector-ostrel"}});
  ASSERT_FALSE(notOnPath);
  EXPECT_NE(notOnPath.error().message().find("executable file not found"), std::string::npos);

  const Context ended = Context::background();
  ended.cancel();
  auto r = runChild(ended, {.args = {"sh", "-c", "exit 0"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));
}

TEST(RunChild, EnvironmentFolderAndOutput) {
  TempDir dir("child");
  setEnv("OSTREL_CHILD_INHERITED", "from-parent");
  // The child's output goes to our standard output: catch it in a file.
  const auto outFile = dir.path() / "stdout.txt";
  int file = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  ::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(file, 1);
  auto r = runChild(Context::background(),
                    {.args = {"sh", "-c",
                              "echo \"$OSTREL_CHILD_INHERITED|$EXTRA_ONE|$EXTRA_TWO|$(pwd)\"; echo to-stderr >&2"},
                     .extraEnv = {"EXTRA_ONE=1", "EXTRA_TWO=two words"},
                     .workDir = dir.str()});
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  unsetEnv("OSTREL_CHILD_INHERITED");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(outFile), "from-parent|1|two words|" + dir.str() + "\nto-stderr\n");
}

TEST(RunChild, CancellationKillsTheWholeTree) {
  TempDir dir("child-tree");
  const auto pidFile = dir.path() / "grandchild.pid";
  const Context ctx = Context::background();
  // The child starts a grandchild of its own and waits for it.
  auto run = inBackground([&] {
    return runChild(ctx, {.args = {"sh", "-c", "sleep 300 & echo $! > grandchild.pid.tmp; "
                                               "mv grandchild.pid.tmp grandchild.pid; wait"},
                          .workDir = dir.str()});
  });
  ASSERT_TRUE(eventually([&] { return !readAll(pidFile).empty(); }));
  long grandchild = std::stol(readAll(pidFile));
  EXPECT_FALSE(processGone(grandchild));
  EXPECT_FALSE(isReady(run));
  ctx.cancel();
  ASSERT_TRUE(finishes(run));
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error()));
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
}

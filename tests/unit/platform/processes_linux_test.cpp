// The process listing against the machine's own /proc (this test and a
// child it starts) and against made-up ones for what the kernel shows only
// now and then: odd names, processes that end while being read, zombies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/proc.hpp"
#include "platform/processes.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::platform;
namespace fs = std::filesystem;
namespace t = ostrel::testing;

namespace {

std::optional<ProcessInfo> findPid(const std::vector<ProcessInfo>& all, long pid) {
  auto it = std::find_if(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

}  // namespace

TEST(ProcessListing, FindsThisProcessWithEveryDetail) {
  const long self = static_cast<long>(::getpid());
  const auto all = listProcesses("/proc", {.cmdline = true, .exe = true, .owner = true});
  const auto me = findPid(all, self);
  ASSERT_TRUE(me) << "this process is not listed";
  EXPECT_EQ(me->ppid, static_cast<long>(::getppid()));
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(me->exe, exe.string());
  // The kernel keeps the first 15 bytes of the program's name.
  EXPECT_EQ(me->comm, exe.filename().string().substr(0, 15));
  ASSERT_FALSE(me->cmdline.empty());
  EXPECT_EQ(fs::path(me->cmdline[0]).filename(), exe.filename());
  EXPECT_EQ(me->uid, static_cast<long>(::getuid()));
  EXPECT_EQ(me->euid, static_cast<long>(::geteuid()));
  // The machine runs more than this one process, init among them.
  EXPECT_TRUE(findPid(all, 1));
}

TEST(ProcessListing, FindsAChildWithItsArgumentsAndReadsOnlyWhatIsAsked) {
  const std::string sleep = lookPath("sleep");
  ASSERT_NE(sleep, "") << "needs sleep";
  t::TempDir dir("proc-child");
  t::ChildProcess child({sleep, "300"}, t::baseEnv({}), dir.path());
  ASSERT_GT(child.pid(), 0);
  std::optional<ProcessInfo> found;
  // Until the child runs the program, it shows as a copy of this one.
  ASSERT_TRUE(t::eventually([&] {
    found = findPid(listProcesses("/proc", {.cmdline = true, .exe = true, .owner = true}), child.pid());
    return found && found->comm == "sleep";
  }));
  EXPECT_EQ(found->ppid, static_cast<long>(::getpid()));
  EXPECT_EQ(found->cmdline, (std::vector<std::string>{sleep, "300"}));
  EXPECT_EQ(found->exe, fs::canonical(sleep).string());
  EXPECT_EQ(found->uid, static_cast<long>(::getuid()));

  const auto bare = findPid(listProcesses(), child.pid());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->comm, "sleep");
  EXPECT_EQ(bare->ppid, static_cast<long>(::getpid()));
  EXPECT_TRUE(bare->cmdline.empty());
  EXPECT_EQ(bare->exe, "");
  EXPECT_EQ(bare->uid, -1);
  EXPECT_EQ(bare->euid, -1);
}

TEST(ProcessListing, StatTexts) {
  struct Case {
    const char* stat;
    bool ok;
    long pid, ppid;
    const char* comm;
  };
  const Case cases[] = {
      {"42 (bash) S 7 42 42 0 -1\n", true, 42, 7, "bash"},
      // A name may hold spaces and parentheses: the fields start after the last ")".
      {"43 (a (b) c) d) R 1 43 43 0 -1\n", true, 43, 1, "a (b) c) d"},
      {"44 () Z 9 0 0\n", true, 44, 9, ""},
      {"", false, 0, 0, ""},
      {"45 bash S 7\n", false, 0, 0, ""},
      {"46 (bash) S\n", false, 0, 0, ""},
      {"47 (bash) S x 1\n", false, 0, 0, ""},
      {"x (bash) S 7 1\n", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    ProcessInfo p;
    EXPECT_EQ(parseProcStat(c.stat, p), c.ok) << c.stat;
    if (!c.ok) continue;
    EXPECT_EQ(p.pid, c.pid) << c.stat;
    EXPECT_EQ(p.ppid, c.ppid) << c.stat;
    EXPECT_EQ(p.comm, c.comm) << c.stat;
  }
}

TEST(ProcessListing, StatusOwner) {
  struct Case {
    const char* status;
    long uid, euid;
  };
  const Case cases[] = {
      {"Name:\tapt\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 1000, 0},  // set-uid, run by a user
      {"Uid:\t0\t0\t0\t0\n", 0, 0},
      {"Name:\tx\nGid:\t0\t0\t0\t0\n", -1, -1},
      {"Uid:\t1000\n", -1, -1},
      {"Uid:\tx\t0\t0\t0\n", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    ProcessInfo p;
    EXPECT_EQ(parseProcStatusUids(c.status, p), c.uid >= 0) << c.status;
    EXPECT_EQ(p.uid, c.uid) << c.status;
    EXPECT_EQ(p.euid, c.euid) << c.status;
  }
}

TEST(ProcessListing, AMadeUpProcSkipsWhatIsNoProcessAndWhatEnded) {
  t::TempDir dir("proc-root");
  const fs::path root = dir.path() / "proc";
  auto put = [&](const std::string& rel, const std::string& text) { t::writeText(root / rel, text); };
  put("10/stat", "10 (kworker/0:1) I 2 0 0 0 -1\n");
  put("10/cmdline", "");  // a kernel thread
  put("11/stat", "11 (player) S 1 11 11 0 -1\n");
  put("11/cmdline", std::string("/usr/bin/player\0--kiosk\0\0x\0", 27));
  put("11/status", "Uid:\t1000\t1000\t1000\t1000\n");
  put("12/cmdline", std::string("gone\0", 5));  // ended before its stat was read
  put("13/stat", "99 (other) S 1 1 1 0 -1\n");  // not the process of this folder
  put("self/stat", "11 (player) S 1 11 11 0 -1\n");
  put("meminfo", "MemTotal: 1 kB\n");
  fs::create_directories(root / "0");

  auto all = listProcesses(root, {.cmdline = true, .owner = true});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 10);
  EXPECT_EQ(all[0].comm, "kworker/0:1");
  EXPECT_TRUE(all[0].cmdline.empty());
  EXPECT_EQ(all[0].uid, -1);  // no status to read
  EXPECT_EQ(all[1].pid, 11);
  // The last terminator ends the list; empty arguments inside it stay.
  EXPECT_EQ(all[1].cmdline, (std::vector<std::string>{"/usr/bin/player", "--kiosk", "", "x"}));
  EXPECT_EQ(all[1].uid, 1000);
  EXPECT_EQ(all[1].exe, "");  // not asked for

  EXPECT_TRUE(listProcesses(dir.path() / "nowhere").empty());
}

TEST(ProcessListing, OnlyThoseWithTheArgumentAreReadThrough) {
  t::TempDir dir("proc-root");
  const fs::path root = dir.path() / "proc";
  auto put = [&](const std::string& rel, const std::string& text) { t::writeText(root / rel, text); };
  const std::string mark = "--user-data-dir=/c/chromium";
  auto args = [](std::vector<std::string> a) {
    std::string out;
    for (const auto& s : a) out += s + std::string(1, '\0');
    return out;
  };
  put("20/stat", "20 (chromium) S 1 20 20 0 -1\n");
  put("20/cmdline", args({"/usr/lib/chromium/chromium", "--kiosk", mark}));
  put("21/stat", "21 (chromium) S 1 21 21 0 -1\n");
  put("21/cmdline", args({"/usr/lib/chromium/chromium", mark + "2"}));  // only starts like it
  put("22/stat", "22 (odd) S 1 22 22 0 -1\n");
  put("22/cmdline", args({mark, "--kiosk"}));  // the program's own name does not count
  put("23/stat", "23 (kworker/0:1) I 2 0 0 0 -1\n");
  put("23/cmdline", "");
  put("24/cmdline", args({"/usr/bin/x", mark}));  // ended before its stat was read

  for (bool cmdline : {true, false}) {
    SCOPED_TRACE(cmdline ? "with the command lines" : "without them");
    const auto found = listProcesses(root, {.cmdline = cmdline, .withArgument = mark});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, 20);
    EXPECT_EQ(found[0].comm, "chromium");
    EXPECT_EQ(found[0].ppid, 1);
    EXPECT_EQ(found[0].cmdline.size(), cmdline ? 3u : 0u);
  }
}

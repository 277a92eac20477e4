// Running tools on Windows for real: CreateProcess with one pipe for standard
// output and error, the exit status, failures to start, the time limit (which
// must also end what the tool started), and which handles a tool inherits.
// The tool is test_child, a small program that does what its arguments say.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string kChild = testing::nativePath(OSTREL_TEST_CHILD);

std::vector<std::string> child(std::vector<std::string> commands) {
  commands.insert(commands.begin(), kChild);
  return commands;
}

// Both ways of waiting: without a time limit the output is read on the
// calling thread, with one on a thread of its own.
const std::optional<std::chrono::milliseconds> kWaits[] = {std::nullopt, std::chrono::milliseconds(120000)};

std::string waitName(const std::optional<std::chrono::milliseconds>& w) { return w ? "with a time limit" : "without"; }

TEST(RunCmdWin32, OutputOfBothStreamsTogetherAndTheExitStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    std::optional<std::string> output;  // none: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"standard output", {"out", "hello"}, "hello", ""},
      {"nothing at all", {"exit", "0"}, "", ""},
      {"both streams in the order written", {"out", "a\r\n", "err", "b\r\n", "out", "c\r\n"}, "a\r\nb\r\nc\r\n", ""},
      {"an argument with spaces and quotes", {"out", "say \"hi\" \\ there"}, "say \"hi\" \\ there", ""},
      {"non-zero exit with output", {"out", "out\n", "err", "err\n", "exit", "3"}, std::nullopt,
       "exit status 3: out\nerr"},
      {"non-zero exit, error output only", {"err", "  only error \r\n", "exit", "1"}, std::nullopt,
       "exit status 1: only error"},
      {"non-zero exit without output", {"exit", "7"}, std::nullopt, "exit status 7: "},
  };
  for (const auto& wait : kWaits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + waitName(wait));
      auto r = runCmdOutput(child(c.commands), wait);
      if (c.output) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.output);
      } else {
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
  // runCmd reports the same, without the output of a success.
  EXPECT_TRUE(runCmd(child({"out", "ignored"})));
  auto bad = runCmd(child({"out", "why\n", "exit", "2"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 2: why");
}

TEST(RunCmdWin32, ErrorOutputCanBeLeftOut) {
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(waitName(wait));
    auto out = runCmdOutput(child({"out", "out\n", "err", "err\n"}), wait, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "out\n");
    // A failure then quotes standard output alone as well.
    auto bad = runCmdOutput(child({"out", "out\n", "err", "err\n", "exit", "5"}), wait, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "exit status 5: out");
  }
}

TEST(RunCmdWin32, NothingToRunOrAProgramThatCannotStart) {
  TempDir dir("proc");
  const std::string missing = (dir.path() / "no-such-tool.exe").string();
  // A file that exists but is no program.
  const std::string notAProgram = (dir.path() / "text.exe").string();
  testing::writeText(notAProgram, "just text\r\n");
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(waitName(wait));
    auto empty = runCmdOutput({}, wait);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "invalid command");
    for (const std::string& exe : {missing, notAProgram, std::string("no-such-tool-ostrel")}) {
      auto r = runCmdOutput({exe, "arg"}, wait);
      ASSERT_FALSE(r) << exe;
      // "exec: <program>: <what Windows says>: " - no output, since nothing ran.
      const std::string prefix = "exec: " + quote(exe) + ": ";
      EXPECT_TRUE(startsWith(r.error().message(), prefix)) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(": ")) << r.error().message();
      EXPECT_GT(r.error().message().size(), prefix.size() + 2) << "the reason is missing";
    }
  }
  EXPECT_FALSE(runCmd({missing}));
}

TEST(RunCmdWin32, TheTimeLimitKillsAToolThatRunsTooLong) {
  // The child would sleep for two minutes and then succeed: only the kill
  // makes this fail, and it keeps what the tool printed before it.
  auto r = runCmdOutput(child({"out", "started\n", "sleep"}), 300ms);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message(), "signal: killed: started");
  EXPECT_NE(r.error().find<ToolTimedOut>(), nullptr);
  auto failed = runCmdOutput(child({"exit", "3"}), 120000ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find<ToolTimedOut>(), nullptr);
  // A tool that finishes in time is not affected by the limit.
  auto quick = runCmdOutput(child({"out", "quick"}), 120000ms);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(*quick, "quick");
}

TEST(RunCmdWin32, TheTimeLimitAlsoEndsWhatTheToolStarted) {
  // The tool starts a sleeper that shares its output and exits: the output
  // stays open as long as the sleeper lives, so only ending the sleeper too
  // lets the call return. The limit must pass after the sleeper has started
  // (it prints its id then); a limit that came first is doubled and tried again.
  std::string message;
  for (auto limit = 1000ms; limit <= 32000ms; limit *= 2) {
    auto r = runCmdOutput(child({"spawn-sleeper"}), limit);
    ASSERT_FALSE(r) << *r;
    message = r.error().message();
    if (message.find("pid ") != std::string::npos) break;
  }
  ASSERT_TRUE(startsWith(message, "signal: killed: pid ")) << message;
  const auto pid = static_cast<DWORD>(std::stoul(message.substr(message.rfind(' ') + 1)));
  HANDLE sleeper = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (sleeper) {
    // Still listed: it must be on its way out, not sleeping on.
    EXPECT_EQ(::WaitForSingleObject(sleeper, 30000), WAIT_OBJECT_0) << "the sleeper lives on";
    ::CloseHandle(sleeper);
  }
}

// A file handle that every child started with handle inheritance would get.
struct InheritableFile {
  explicit InheritableFile(const fs::path& p) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~InheritableFile() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  std::string hex() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return buf;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST(RunCmdWin32, ToolsInheritNothingButTheirOutput) {
  // An inheritable handle, as a listening socket of the single-instance guard
  // or another command's pipe may be at the moment a tool starts.
  TempDir dir("inherit");
  InheritableFile marker(dir.path() / "inherited-marker.txt");
  ASSERT_NE(marker.h, INVALID_HANDLE_VALUE) << ::GetLastError();

  // First, that the child can tell: started with plain inheritance it finds
  // the marker behind the handle's value.
  InheritableFile seen(dir.path() / "plain-start.txt");
  ASSERT_NE(seen.h, INVALID_HANDLE_VALUE) << ::GetLastError();
  const std::string hex = marker.hex();
  std::wstring cmd = L"\"" + fs::path(kChild).wstring() + L"\" handle " + std::wstring(hex.begin(), hex.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = seen.h;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi))
      << ::GetLastError();
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  EXPECT_NE(testing::readAll(dir.path() / "plain-start.txt").find("inherited-marker.txt"), std::string::npos)
      << testing::readAll(dir.path() / "plain-start.txt");

  // A tool the player runs gets its output pipe and nothing else.
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(waitName(wait));
    auto out = runCmdOutput(child({"handle", marker.hex()}), wait);
    ASSERT_TRUE(out) << out.error().message();
    if (out->find("inherited-marker.txt") != std::string::npos && testing::underWine())
      GTEST_SKIP() << "Wine lacks PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child got every inheritable handle";
    EXPECT_EQ(out->find("inherited-marker.txt"), std::string::npos) << *out;
  }
}

TEST(RunCmdWin32, CommandInterpreterBuiltins) {
  // What a tool of the system looks like: cmd.exe, found through the path.
  EXPECT_FALSE(lookPath("cmd").empty());
  auto echo = runCmdOutput({"cmd", "/c", "echo hello"});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(trimSpace(*echo), "hello");
  auto exit3 = runCmd({"cmd", "/c", "exit 3"});
  ASSERT_FALSE(exit3);
  EXPECT_EQ(exit3.error().message(), "exit status 3: ");
}

TEST(LookPathWin32, FindsProgramsWithOrWithoutTheirExtension) {
  EXPECT_FALSE(lookPath(kChild).empty());
  std::string bare = kChild.substr(0, kChild.size() - 4);
  ASSERT_EQ(kChild.substr(kChild.size() - 4), ".exe");
  const std::string found = lookPath(bare);
  ASSERT_FALSE(found.empty()) << bare;
  EXPECT_TRUE(fs::equivalent(fs::path(found), fs::path(kChild))) << found;
  TempDir dir("look");
  for (const std::string& name : {std::string(), std::string("no-such-tool-ostrel"),
                                  (dir.path() / "missing.exe").string()}) {
    EXPECT_EQ(lookPath(name), "") << name;
  }
}

}  // namespace
}  // namespace ostrel

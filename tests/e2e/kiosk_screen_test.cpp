// The kiosk window against the X screen it draws on: real Chromium under a
// private Xvfb, its window found through its process id and measured by the
// X server itself (xdotool, xwininfo), and the screen's pixels read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "support/build_paths.hpp"
#include "base/json.hpp"
#include "render/kiosk_linux.hpp"
#include "render/renderer.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1280, kScreenH = 720;
constexpr Rgb kRed{200, 30, 30};

// Where a window is on the screen, as the X server has it.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool covers(int screenW, int screenH) const { return x <= 0 && y <= 0 && x + w >= screenW && y + h >= screenH; }
};

std::string describe(const std::vector<Box>& boxes) {
  if (boxes.empty()) return "no visible window";
  std::string out;
  for (const auto& b : boxes)
    out += (out.empty() ? "" : ", ") + std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) +
           "+" + std::to_string(b.y);
  return out;
}

// The mapped windows of one process (by the _NET_WM_PID Chromium sets on
// them), measured by xwininfo.
std::vector<Box> visibleWindows(long pid, const std::string& display, const fs::path& workDir) {
  std::vector<Box> out;
  ChildProcess search({findProgram("xdotool"), "search", "--onlyvisible", "--pid", std::to_string(pid)},
                      baseEnv({{"DISPLAY", display}}), workDir);
  if (!search.waitExit(30s)) return out;
  std::istringstream ids(search.out());
  std::string id;
  while (ids >> id) {
    ChildProcess info({findProgram("xwininfo"), "-id", id}, baseEnv({{"DISPLAY", display}}), workDir);
    if (info.waitExit(30s) != 0) continue;
    Box b;
    int found = 0;
    std::istringstream lines(info.out());
    std::string line;
    auto field = [&](const std::string& name, int& into) {
      auto at = line.find(name);
      if (at == std::string::npos) return;
      std::string_view rest = std::string_view(line).substr(at + name.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (std::from_chars(rest.data(), rest.data() + rest.size(), into).ec == std::errc()) ++found;
    };
    while (std::getline(lines, line)) {
      field("Absolute upper-left X:", b.x);
      field("Absolute upper-left Y:", b.y);
      field("Width:", b.w);
      field("Height:", b.h);
    }
    if (found == 4) out.push_back(b);
  }
  return out;
}

// The browser processes of this profile that lead their process group: the
// ones the player started (their helpers share the group).
std::vector<long> browserLeaders(const std::string& profileDir) {
  std::vector<long> out;
  for (long pid : processesWithArgument(profileDir))
    if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) out.push_back(pid);
  return out;
}

// An Xvfb started later on a display number chosen now.
class LateDisplay {
public:
  explicit LateDisplay(fs::path workDir) : workDir_(std::move(workDir)) {
    for (int n = 620 + static_cast<int>(::getpid() % 300);; ++n) {
      if (!exists(lockFile(n)) && !exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        number_ = n;
        break;
      }
    }
  }
  ~LateDisplay() {
    if (proc_) {
      proc_->signal(SIGTERM);
      if (!proc_->waitExit(5s)) proc_->signal(SIGKILL);
      proc_->waitExit(5s);
    }
  }

  std::string name() const { return ":" + std::to_string(number_); }

  // Starts the server; true once it holds the display and takes connections.
  bool start(int width, int height) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", name(), "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-br", "-nolisten", "tcp"},
        baseEnv({}), workDir_);
    return eventually(
               [&] {
                 if (proc_->waitExit(0ms)) return true;
                 return lockPid() == proc_->pid() && exists("/tmp/.X11-unix/X" + std::to_string(number_));
               },
               30s) &&
           !proc_->waitExit(0ms);
  }

private:
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }
  static fs::path lockFile(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  long lockPid() const {
    std::string text = readAll(lockFile(number_));
    size_t i = text.find_first_not_of(' ');
    long pid = -1;
    if (i != std::string::npos) std::from_chars(text.data() + i, text.data() + text.size(), pid);
    return pid;
  }

  fs::path workDir_;
  int number_ = -1;
  std::unique_ptr<ChildProcess> proc_;
};

class KioskScreen : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"chromium", "xdotool", "xwininfo", "Xvfb"})
      ASSERT_FALSE(findProgram(tool).empty()) << tool << " is needed on the search path";
  }
  void TearDown() override {
    if (player_) {
      if (HasFailure()) std::cerr << "player output:\n" << player_->out() << "\n";
      player_->signal(SIGTERM);
      if (!player_->waitExit(15s)) player_->signal(SIGKILL);
      player_->waitExit(5s);
    }
    killProfileProcesses(profileDir());
    eventually([&] { return processesWithArgument(profileDir()).empty(); }, 5s);
  }

  std::string profileDir() const { return (dir_.path() / "cache" / "chromium").string(); }

  TempDir dir_{"kiosk-screen"};
  std::unique_ptr<ChildProcess> player_;
};

}  // namespace

TEST_F(KioskScreen, PlayerStartedBeforeItsXServerFillsTheScreenOnceTheServerIsUp) {
  // As at boot: the player starts while the display it is given has no
  // server yet; the server comes up a little later.
  LocalService service(dir_.path(), {"--auto-approve"});
  ASSERT_TRUE(service.started()) << service.output();
  LateDisplay display(dir_.path());
  const fs::path config = dir_.path() / "config.json";
  writeText(config, Json{{"apiBaseUrl", service.url()},
                         {"renderer", "chromium"},
                         {"chromiumPath", findProgram("chromium")},
                         {"playlistIntervalSeconds", 2},
                         {"cacheDir", (dir_.path() / "cache").string()},
                         {"deviceId", "kiosk-screen-" + std::to_string(::getpid())}}
                        .dump(2));
  fs::create_directories(dir_.path() / "home");
  player_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{OSTREL_PLAYER_BIN},
      baseEnv({{"OSTREL_PLAYER_CONFIG", config.string()},
               {"ProgramData", (dir_.path() / "programdata").string()},
               {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
               {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(freePort())},
               {"HOME", (dir_.path() / "home").string()},
               {"DISPLAY", display.name()}}),
      dir_.path());
  // The player has gone for its browser (the profile folder is made just
  // before the start) while nothing listens at its display.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(profileDir()); }, 60s)) << player_->out();

  ASSERT_TRUE(display.start(kScreenW, kScreenH)) << "Xvfb could not take display " << display.name();
  std::vector<Box> seen;
  const bool filled = eventually(
      [&] {
        for (long pid : browserLeaders(profileDir())) {
          seen = visibleWindows(pid, display.name(), dir_.path());
          for (const auto& b : seen)
            if (b.covers(kScreenW, kScreenH)) return true;
        }
        return false;
      },
      120s, 500ms);
  EXPECT_TRUE(filled) << "last windows seen: " << describe(seen) << "\n" << player_->out();
}

TEST_F(KioskScreen, ABrowserStartedShortOfTheScreenIsRestartedToFillIt) {
  // The first size query gets no answer (a server too busy to reply in
  // time); every later one asks the real server.
  struct FirstQueryUnanswered : LinuxKioskHost {
    bool answered = false;
    std::optional<ScreenSize> screenSize() override {
      if (!std::exchange(answered, true)) return std::nullopt;
      return LinuxKioskHost::screenSize();
    }
  };
  VirtualDisplay display(dir_.path(), kScreenW, kScreenH);
  ASSERT_TRUE(display.started()) << "no free X display number found for Xvfb";
  setEnv("DISPLAY", display.name());
  unsetEnv("OSTREL_SCREEN_SIZE");
  const fs::path page = dir_.path() / "red.html";
  writeText(page, "<!DOCTYPE html><title>red</title><body style=\"margin:0;background:#c81e1e\"></body>");

  auto host = std::make_shared<FirstQueryUnanswered>();
  ChromiumRenderer renderer(findProgram("chromium"), profileDir(), host);
  ASSERT_TRUE(renderer.EnsureRunning(page.string()));
  const long first = renderer.browserPid();
  // Started without a size, the window stays short of the screen.
  std::vector<Box> seen;
  ASSERT_TRUE(eventually([&] { return !(seen = visibleWindows(first, display.name(), dir_.path())).empty(); }, 60s,
                         250ms));
  for (const auto& b : seen) EXPECT_FALSE(b.covers(kScreenW, kScreenH)) << describe(seen);

  // The next check of the same page knows the size and starts the browser again.
  ::testing::internal::CaptureStdout();
  auto res = renderer.EnsureRunning(page.string());
  const std::string said = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(said, "kiosk: screen is now 1280x720; restarting the browser to fill it\n");
  const long second = renderer.browserPid();
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually(
      [&] {
        seen = visibleWindows(second, display.name(), dir_.path());
        return std::any_of(seen.begin(), seen.end(), [](const Box& b) { return b.covers(kScreenW, kScreenH); });
      },
      60s, 250ms))
      << describe(seen);
  // Edge to edge: every corner pixel shows the page.
  auto corners = [](const Screenshot& s) {
    return std::vector<Rgb>{s.at(0, 0), s.at(kScreenW - 1, 0), s.at(0, kScreenH - 1), s.at(kScreenW - 1, kScreenH - 1)};
  };
  std::vector<Rgb> last;
  EXPECT_TRUE(eventually(
      [&] {
        auto shot = display.capture();
        if (!shot) return false;
        last = corners(*shot);
        return std::all_of(last.begin(), last.end(), [](Rgb c) { return near(c, kRed); });
      },
      60s, 250ms))
      << [&] {
           std::string out = "corners:";
           for (auto c : last) out += " " + ostrel::testing::describe(c);
           return out;
         }();

  // Known and unchanged since: the browser stays.
  ASSERT_TRUE(renderer.EnsureRunning(page.string()));
  EXPECT_EQ(renderer.browserPid(), second);
  renderer.Stop();
}

#include "vision/ffmpeg_provision.hpp"

#include <gtest/gtest.h>

#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"
#include "support/time_lapse.hpp"

namespace ostrel::vision {
namespace {

using namespace std::chrono_literals;

// The machine as the provisioning sees it: whether ffmpeg is there, and
// what each download does.
struct ProvisionFixture : ::testing::Test {
  ManualClock clock;
  testing::PrintedLines lines;
  testing::FakeRunner runner;
  std::mutex mu;
  bool present = false;
  bool wingetThere = true;
  // ffmpeg shows up once the package manager has run.
  bool visibleAfterWinget = false;
  int downloads = 0;
  // What download number n does (1-based); failing by default.
  std::function<Result<void>(int)> onDownload = [](int) { return fail("download status 404 Not Found"); };

  FfmpegProvisionDeps deps(bool winget) {
    FfmpegProvisionDeps d;
    d.find = [this] {
      std::lock_guard lk(mu);
      return present || (visibleAfterWinget && !runner.calls.empty()) ? std::string("/opt/ffmpeg") : std::string();
    };
    d.download = [this](const Context&) {
      int n = 0;
      {
        std::lock_guard lk(mu);
        n = ++downloads;
      }
      return onDownload(n);
    };
    d.runner = &runner;
    d.wingetFound = [this] { return wingetThere; };
    d.wingetFallback = winget;
    d.clock = &clock;
    d.print = lines.sink();
    return d;
  }
  int downloadCount() {
    std::lock_guard lk(mu);
    return downloads;
  }
  void install() {
    std::lock_guard lk(mu);
    present = true;
  }
};

TEST_F(ProvisionFixture, QuickRequestsStartOneProvisioning) {
  testing::Gate release;
  onDownload = [&](int) -> Result<void> {
    release.wait();
    install();
    return {};
  };
  FfmpegProvision p(deps(false));
  p.kickFfmpegProvision();
  p.kickFfmpegProvision();
  ASSERT_TRUE(testing::eventually([&] { return downloadCount() == 1; }));
  p.kickFfmpegProvision();
  EXPECT_TRUE(p.active());
  release.open();
  ASSERT_TRUE(lines.waitFor(kFfmpegReadyMsg));
  ASSERT_TRUE(testing::eventually([&] { return !p.active(); }));
  EXPECT_EQ(downloadCount(), 1);
  // Present now: nothing more starts.
  p.kickFfmpegProvision();
  EXPECT_FALSE(p.active());
  EXPECT_EQ(downloadCount(), 1);
}

TEST_F(ProvisionFixture, ThreeFailedDownloadsWaitFifteenThenThirtySecondsAndStopWithoutPackageManager) {
  testing::TimeLapse lapse(clock);
  FfmpegProvision p(deps(false));
  p.ensureFfmpeg();
  EXPECT_EQ(downloadCount(), 3);
  EXPECT_EQ(lapse.steps(), (std::vector<Duration>{15s, 30s}));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "camera support: ffmpeg download attempt 1/3 failed (download status 404 Not Found)",
                             "camera support: ffmpeg download attempt 2/3 failed (download status 404 Not Found)",
                             "camera support: ffmpeg download attempt 3/3 failed (download status 404 Not Found)",
                             "camera support: ffmpeg download failed after retries",
                         }))
      << lines.dump();
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ProvisionFixture, DownloadThatLeavesNoUsableFfmpegCountsAsFailed) {
  testing::TimeLapse lapse(clock);
  onDownload = [&](int n) -> Result<void> {
    if (n == 2) install();
    return {};
  };
  FfmpegProvision p(deps(false));
  p.ensureFfmpeg();
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"camera support: ffmpeg download attempt 1/3 failed (<nil>)",
                                                   kFfmpegReadyMsg}));
  EXPECT_EQ(lapse.steps(), (std::vector<Duration>{15s}));
}

TEST_F(ProvisionFixture, PackageManagerIsTheFallbackWhereThereIsOne) {
  struct Case {
    bool wingetThere;
    std::optional<std::string> wingetFails;
    bool visibleAfter;
    std::string lastLine;
  } cases[] = {
      {false, std::nullopt, false,
       "camera capture needs ffmpeg; auto-download failed and winget isn't available - run install.ps1 or install "
       "ffmpeg manually"},
      {true, "exit status 1: no package", false,
       "camera support: ffmpeg auto-install failed (exit status 1: no package); calibration/snapshots stay disabled "
       "until ffmpeg is installed"},
      {true, std::nullopt, true, kFfmpegReadyMsg},
      {true, std::nullopt, false, "camera support: ffmpeg installed but not yet visible; it will be picked up shortly"},
  };
  for (const auto& c : cases) {
    testing::PrintedLines caseLines;
    runner.calls.clear();
    wingetThere = c.wingetThere;
    {
      std::lock_guard lk(mu);
      present = false;
    }
    visibleAfterWinget = c.visibleAfter;
    if (c.wingetFails) runner.failWith(*c.wingetFails);
    else runner.reply("installed");
    testing::TimeLapse lapse(clock);
    FfmpegProvisionDeps d = deps(true);
    d.print = caseLines.sink();
    FfmpegProvision p(std::move(d));
    p.ensureFfmpeg();
    auto all = caseLines.all();
    ASSERT_GE(all.size(), 5u) << caseLines.dump();
    EXPECT_EQ(all[3], "camera support: ffmpeg download failed after retries; trying winget...");
    EXPECT_EQ(all.back(), c.lastLine);
    if (c.wingetThere) {
      EXPECT_EQ(all[4], "camera support: installing ffmpeg via winget (one-time)...");
      ASSERT_EQ(runner.calls.size(), 1u);
      EXPECT_EQ(testing::FakeRunner::joined(runner.calls[0]),
                "winget install --id Gyan.FFmpeg -e --silent --accept-package-agreements --accept-source-agreements "
                "--disable-interactivity");
    } else {
      EXPECT_TRUE(runner.calls.empty());
    }
    runner.queued.clear();
  }
}

TEST_F(ProvisionFixture, ShuttingDownEndsAProvisioningInItsWait) {
  FfmpegProvision* raw = nullptr;
  {
    FfmpegProvision p(deps(false));
    raw = &p;
    p.kickFfmpegProvision();
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_TRUE(raw->active());
  }
  // The 15 s wait never passed, and the destructor did not wait for it.
  EXPECT_EQ(downloadCount(), 1);
}

TEST(FfmpegDownload, NameAndAddressOnTheDownloadServer) {
#ifdef _WIN32
  EXPECT_EQ(ffmpegDownloadUrl("https://dl.example"), "https://dl.example/downloads/deps/ffmpeg-win-amd64.exe");
#else
  EXPECT_EQ(ffmpegDownloadUrl("https://dl.example"), "https://dl.example/downloads/deps/ffmpeg-linux-amd64");
#endif
}

}  // namespace
}  // namespace ostrel::vision

// The X screen query: xrandr's report read from texts it prints, and the
// query's handling of a server that never answers, on the manual clock with
// a recording runner in place of xrandr.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/proc.hpp"
#include "platform/screen.hpp"
#include "support/fake_runner.hpp"

using namespace ostrel;
using namespace ostrel::platform;
using Args = std::vector<std::string>;

TEST(XScreen, SizeFromWhatXrandrPrints) {
  // As xrandr --current prints it for a server with outputs (Xorg) and for
  // one whose screen is all there is (Xvfb), the second screen asked.
  const std::string xorg =
      "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
      "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
      "   1920x1080     60.00*+  50.00    59.94  \n"
      "   1280x720      60.00    50.00    59.94  \n"
      "DP-1 disconnected (normal left inverted right x axis y axis)\n";
  const std::string xvfb =
      "Screen 1: minimum 1 x 1, current 800 x 600, maximum 800 x 600\n"
      "screen connected 800x600+0+0 0mm x 0mm\n"
      "   800x600        0.00* \n";
  struct Case {
    std::string text;
    std::optional<ScreenSize> want;
  };
  const Case cases[] = {
      {xorg, ScreenSize{1920, 1080}},
      {xvfb, ScreenSize{800, 600}},
      {"Screen 0: minimum 8 x 8, current 32768 x 1, maximum 32768 x 32768", ScreenSize{32768, 1}},
      {"Screen 0: minimum 8 x 8, current 1024 x 768", ScreenSize{1024, 768}},  // the last field
      {"", std::nullopt},
      {"HDMI-1 connected primary 1920x1080+0+0\n", std::nullopt},  // outputs alone say nothing
      {"Screen 0: minimum 8 x 8, maximum 32767 x 32767\n", std::nullopt},
      {"Screen 0: minimum 8 x 8, current 0 x 0, maximum 32767 x 32767\n", std::nullopt},
      {"Screen 0: minimum 8 x 8, current 40000 x 1080, maximum 65535 x 65535\n", std::nullopt},
      {"Screen 0: minimum 8 x 8, current -1920 x 1080, maximum 32767 x 32767\n", std::nullopt},
      {"Screen 0: minimum 8 x 8, current 1920x1080, maximum 32767 x 32767\n", std::nullopt},
      {"Screen 0: minimum 8 x 8, current 1920 x 1080px, maximum 32767 x 32767\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseXrandrScreen(c.text), c.want) << c.text;
}

namespace {

const std::string kScreen = "Screen 0: minimum 1 x 1, current 1280 x 720, maximum 1280 x 720\n";

Result<std::string> timedOut() { return fail(Error::withDetail("signal: killed: ", ToolTimedOut{})); }

Args xrandr(const std::string& display) { return {"xrandr", "-display", display, "--current"}; }

}  // namespace

TEST(XScreen, AskedOfXrandrOnStandardOutputWithinTheLimit) {
  ManualClock clock;
  ostrel::testing::FakeRunner runner;
  XScreenQuery query(runner, clock);
  runner.answers["xrandr -display :3.1 --current"] = kScreen;
  EXPECT_EQ(query.size(":3.1", std::chrono::milliseconds(1500)), (ScreenSize{1280, 720}));
  ASSERT_EQ(runner.calls, (std::vector<Args>{xrandr(":3.1")}));
  EXPECT_FALSE(runner.options[0].withStderr);
  EXPECT_EQ(runner.options[0].limit, std::chrono::milliseconds(1500));

  // No display: nothing to ask. A display without a server (xrandr fails
  // at once) is asked again on every call: it may start any moment.
  EXPECT_EQ(query.size(""), std::nullopt);
  EXPECT_EQ(runner.calls.size(), 1u);
  runner.otherwise = fail("exit status 1: ");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(query.size(":9"), std::nullopt);
  EXPECT_EQ(query.size(":9"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.options.back().limit, kScreenQueryLimit);
  // An answer without a screen line gives no size either.
  runner.otherwise = std::string("RandR extension missing\n");
  EXPECT_EQ(query.size(":9"), std::nullopt);
  EXPECT_EQ(runner.calls.size(), 4u);
}

TEST(XScreen, AServerThatDoesNotAnswerIsLeftAloneForAWhile) {
  ManualClock clock;
  ostrel::testing::FakeRunner runner;
  XScreenQuery query(runner, clock);
  runner.queued.push_back(timedOut());
  runner.answers["xrandr -display :5 --current"] = kScreen;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(query.size(":4", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "screen size: the X server at \":4\" did not answer within 200ms\n");

  // Meanwhile that display answers none at once, without a word; another
  // display is asked as usual.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(query.size(":4"), std::nullopt);
  clock.advance(kSilentScreenPause - std::chrono::seconds(1));
  EXPECT_EQ(query.size(":4"), std::nullopt);
  EXPECT_EQ(query.size(":5"), (ScreenSize{1280, 720}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(runner.calls, (std::vector<Args>{xrandr(":4"), xrandr(":5")}));

  // After the pause it is asked again, and answers.
  clock.advance(std::chrono::seconds(1));
  runner.answers["xrandr -display :4 --current"] = kScreen;
  EXPECT_EQ(query.size(":4"), (ScreenSize{1280, 720}));
  EXPECT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(query.size(":4"), (ScreenSize{1280, 720}));
  EXPECT_EQ(runner.calls.size(), 4u);
}

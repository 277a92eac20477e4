// The maintenance chords on a real X server (Xvfb), pressed through the
// server by xdotool: they reach the grab whichever window has the focus.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kiosk/input.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::kiosk;
using namespace ostrel::testing;
using namespace std::chrono_literals;

namespace {

using Said = PrintedLines;

class HotkeysX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!display.started()) GTEST_SKIP() << "Xvfb could not be started";
  }
  void press(const std::string& keys) {
    ChildProcess p({"/usr/bin/xdotool", "key", keys}, baseEnv({{"DISPLAY", display.name()}}),
                   dir.path());
    ASSERT_EQ(p.waitExit(30s), 0) << p.err();
  }
  std::unique_ptr<InputLoop> start(Said& said, int attempts = 10, std::chrono::milliseconds retry = 3s) {
    return startKioskHotkeys([this] { ++exits; }, [this] { ++resumes; },
                             HotkeyOptions{.attempts = attempts, .retryWait = retry, .say = said.sink(),
                                           .display = display.name()});
  }

  TempDir dir{"hotkeys"};
  VirtualDisplay display{dir.path(), 320, 240};
  std::atomic<int> exits{0}, resumes{0};
};

}  // namespace

TEST_F(HotkeysX11, TheChordsReachTheirActionsWhateverTheLocks) {
  Said said;
  auto loop = start(said);
  ASSERT_TRUE(eventually([&] { return said.has("kiosk hotkeys registered (exit=true resume=true)"); }))
      << ::testing::PrintToString(said.all());

  press("ctrl+shift+q");
  ASSERT_TRUE(eventually([&] { return exits == 1; }));
  press("ctrl+shift+k");
  ASSERT_TRUE(eventually([&] { return resumes == 1; }));

  // Other keys are not taken: a plain q and Ctrl+Q go by, and only the
  // chord pressed after them counts.
  press("q");
  press("ctrl+q");
  press("ctrl+shift+k");
  ASSERT_TRUE(eventually([&] { return resumes == 2; }));
  EXPECT_EQ(exits, 1);

  // With Caps Lock on the chord is still the chord.
  press("Caps_Lock");
  press("ctrl+shift+q");
  ASSERT_TRUE(eventually([&] { return exits == 2; }));
  press("Caps_Lock");
}

TEST_F(HotkeysX11, ChordsHeldByAnotherClientAreReportedAfterTheRetries) {
  Said first;
  auto holder = start(first);
  ASSERT_TRUE(eventually([&] { return first.has("kiosk hotkeys registered (exit=true resume=true)"); }));

  Said second;
  auto loser = start(second, 2, 10ms);
  ASSERT_TRUE(eventually([&] {
    return second.has("kiosk hotkey: XGrabKey(Ctrl+Shift+K) failed after retries (BadAccess) - combo likely taken "
                      "by another app");
  })) << ::testing::PrintToString(second.all());
  EXPECT_EQ(second.all(), (std::vector<std::string>{
                              "kiosk hotkey: XGrabKey(Ctrl+Shift+Q) failed after retries (BadAccess) - combo likely "
                              "taken by another app",
                              "kiosk hotkey: XGrabKey(Ctrl+Shift+K) failed after retries (BadAccess) - combo likely "
                              "taken by another app",
                          }));
  loser.reset();

  // A loop waiting between its retries ends at once when dropped.
  Said third;
  auto waiting = start(third, 5, 1h);
  waiting.reset();
  EXPECT_EQ(third.all(), std::vector<std::string>{});

  // Once the holder is gone the chord is free again.
  holder.reset();
  Said fourth;
  auto next = start(fourth);
  ASSERT_TRUE(eventually([&] { return fourth.has("kiosk hotkeys registered (exit=true resume=true)"); }));
  press("ctrl+shift+q");
  ASSERT_TRUE(eventually([&] { return exits == 1; }));
}

TEST(HotkeysNoDisplay, AnUnreachableDisplayIsSaidOnce) {
  Said said;
  {
    auto loop = startKioskHotkeys([] {}, [] {},
                                  HotkeyOptions{.say = said.sink(), .display = ":65000"});
    ASSERT_TRUE(eventually([&] { return !said.all().empty(); }));
  }
  EXPECT_EQ(said.all(), (std::vector<std::string>{"kiosk hotkeys: cannot open the X display :65000; Ctrl+Shift+Q "
                                                  "and Ctrl+Shift+K are not available"}));
}

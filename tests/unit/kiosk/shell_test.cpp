// The shell lock: enabled only by the marker, the policies written once per
// change, the taskbars hidden again on every lock and by the guard.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "kiosk/chords.hpp"
#include "kiosk/input.hpp"
#include "kiosk/shell.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::kiosk;
using ostrel::testing::TempDir;

namespace {

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(log, {});
  }
};

class FakeOps final : public ShellOps {
public:
  explicit FakeOps(Calls& c) : c_(c) {}
  void applyKioskUserPolicies(bool enabled) override { c_.add(enabled ? "policies on" : "policies off"); }
  void setTaskbarVisibility(bool show) override { c_.add(show ? "show taskbars" : "hide taskbars"); }
  std::string activeMessage() const override { return "active"; }

private:
  Calls& c_;
};

using SaidLines = std::vector<std::string>;

}  // namespace

TEST(KioskShell, WithoutTheMarkerNothingIsEverTouched) {
  TempDir dir("shell");
  Calls calls;
  SaidLines said;
  KioskShell shell(dir.path(), std::make_unique<FakeOps>(calls), [&](const std::string& l) { said.push_back(l); });
  ManualClock clock;
  EXPECT_FALSE(shell.startKioskShellControl(Context::background(clock)));
  EXPECT_FALSE(clock.awaitPendingWait(std::chrono::milliseconds(0))) << "a guard runs without the marker";
  shell.setKioskShellLocked(false);
  shell.setKioskShellLocked(true);
  shell.guardTick();
  EXPECT_EQ(calls.take(), SaidLines{});
  EXPECT_EQ(said, SaidLines{});
  EXPECT_FALSE(shell.enabled());
}

TEST(KioskShell, LockAndUnlockDoTheirWorkOncePerChange) {
  TempDir dir("shell");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "kiosk-shell.json", "whatever: the content is not read"));
  Calls calls;
  SaidLines said;
  // The guard's clock never moves here: it never hides anything.
  ManualClock clock;
  KioskShell shell(dir.path(), std::make_unique<FakeOps>(calls), [&](const std::string& l) { said.push_back(l); });
  ASSERT_TRUE(shell.startKioskShellControl(Context::background(clock)));
  EXPECT_EQ(said, SaidLines{"active"});
  EXPECT_EQ(calls.take(), (SaidLines{"policies on", "hide taskbars"}));
  EXPECT_TRUE(shell.locked());

  shell.setKioskShellLocked(true);  // again: no registry work, the taskbars hidden again
  EXPECT_EQ(calls.take(), SaidLines{"hide taskbars"});
  shell.setKioskShellLocked(false);
  EXPECT_EQ(calls.take(), (SaidLines{"policies off", "show taskbars"}));
  shell.setKioskShellLocked(false);  // unlocking while unlocked does nothing
  EXPECT_EQ(calls.take(), SaidLines{});
  shell.guardTick();  // the guard leaves an unlocked desktop alone
  EXPECT_EQ(calls.take(), SaidLines{});
  shell.setKioskShellLocked(true);
  EXPECT_EQ(calls.take(), (SaidLines{"policies on", "hide taskbars"}));
  shell.guardTick();
  EXPECT_EQ(calls.take(), SaidLines{"hide taskbars"});
}

// Pauses and resumes arrive from the chords, the session monitor, the
// beacon and a second start at once: each change does its work once.
TEST(KioskShell, ConcurrentLocksDoTheRegistryWorkOnce) {
  TempDir dir("shell");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "kiosk-shell.json", "{}"));
  Calls calls;
  ManualClock clock;
  KioskShell shell(dir.path(), std::make_unique<FakeOps>(calls), [](const std::string&) {});
  ASSERT_TRUE(shell.startKioskShellControl(Context::background(clock)));
  shell.setKioskShellLocked(false);
  (void)calls.take();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { shell.setKioskShellLocked(true); });
  threads.clear();
  const SaidLines got = calls.take();
  EXPECT_EQ(std::count(got.begin(), got.end(), "policies on"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "hide taskbars"), 8);
}

// Moves the guard through `ticks` periods of 750 ms, each seen to have done
// its one call before the next.
static void runGuardTicks(ManualClock& clock, Calls& calls, int ticks) {
  for (int tick = 1; tick <= ticks; ++tick) {
    const auto wait = clock.awaitPendingWait(std::chrono::seconds(30));
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, std::chrono::milliseconds(750));
    clock.advance(*wait);
    EXPECT_TRUE(ostrel::testing::eventually([&] {
      std::lock_guard lk(calls.mu);
      return calls.log.size() == static_cast<size_t>(tick);
    }));
  }
}

// The guard starts with the shell control itself, before any pairing or
// playback: a restarted taskbar is hidden again on an unpaired kiosk too.
TEST(KioskShell, TheGuardStartsWithTheShellControlAndHidesTheTaskbarsOnItsPeriod) {
  TempDir dir("shell");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "kiosk-shell.json", "{}"));
  Calls calls;
  ManualClock clock;
  auto shell = std::make_unique<KioskShell>(dir.path(), std::make_unique<FakeOps>(calls), [](const std::string&) {});
  ASSERT_TRUE(shell->startKioskShellControl(Context::background(clock)));
  (void)calls.take();
  runGuardTicks(clock, calls, 2);
  // While unlocked (paused to the desktop) the guard leaves the taskbars be.
  shell->setKioskShellLocked(false);
  EXPECT_EQ(calls.take(), (SaidLines{"hide taskbars", "hide taskbars", "policies off", "show taskbars"}));
  const auto wait = clock.awaitPendingWait(std::chrono::seconds(30));
  ASSERT_TRUE(wait);
  clock.advance(*wait);
  ASSERT_TRUE(clock.awaitPendingWait(std::chrono::seconds(30)));  // the tick ran and the guard waits again
  EXPECT_EQ(calls.take(), SaidLines{});
  // The guard goes with the shell.
  shell.reset();
  EXPECT_FALSE(clock.awaitPendingWait(std::chrono::milliseconds(0)));
}

// The same guard as a service of its own, for callers that run it themselves.
TEST(KioskShell, TheGuardServiceHidesTheTaskbarsOnItsPeriod) {
  TempDir dir("shell");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "kiosk-shell.json", "{}"));
  Calls calls;
  ManualClock clock;
  ManualClock idle;  // the built-in guard's clock, never moved; outlives the shell
  KioskShell shell(dir.path(), std::make_unique<FakeOps>(calls), [](const std::string&) {});
  ASSERT_TRUE(shell.startKioskShellControl(Context::background(idle)));
  (void)calls.take();
  Context root = Context::background(clock);
  ServiceGroup group(root);
  group.add(shell.taskbarGuard());
  group.start();
  runGuardTicks(clock, calls, 2);
  group.stop();
  EXPECT_EQ(calls.take(), (SaidLines{"hide taskbars", "hide taskbars"}));
}

TEST(KioskChords, OnlyControlShiftWithQOrKCountWhateverTheLocks) {
  constexpr uint8_t q = 24, k = 45;
  struct Case {
    uint8_t key;
    uint16_t state;
    std::optional<int> chord;
  } cases[] = {
      {q, kControlMask | kShiftMask, 1},
      {k, kControlMask | kShiftMask, 2},
      {q, kControlMask | kShiftMask | kLockMask, 1},
      {k, kControlMask | kShiftMask | kMod2Mask | kLockMask, 2},
      {q, kControlMask | kShiftMask | 0x100, 1},  // a mouse button held is not a modifier
      {q, kControlMask, std::nullopt},
      {q, kShiftMask, std::nullopt},
      {q, kControlMask | kShiftMask | 8, std::nullopt},  // Alt as well
      {46, kControlMask | kShiftMask, std::nullopt},
      {0, kControlMask | kShiftMask, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chordForKeyPress(c.key, c.state, q, k), c.chord) << int(c.key) << " " << c.state;
  EXPECT_EQ(hotkeyFailedMessage("RegisterHotKey", "Ctrl+Shift+Q", "Access is denied."),
            "kiosk hotkey: RegisterHotKey(Ctrl+Shift+Q) failed after retries (Access is denied.) - combo likely "
            "taken by another app");
  EXPECT_EQ(hotkeysRegisteredMessage(true, false), "kiosk hotkeys registered (exit=true resume=false)");
}

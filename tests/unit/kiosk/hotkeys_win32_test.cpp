// The maintenance chords on Windows for real: registered on the loop's own
// thread, WM_HOTKEY on that thread turned into the right action, a chord
// another registration holds given up after its attempts, and a loop that
// ends at once whatever it is doing.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiosk/input.hpp"
#include "kiosk/loops_win32.hpp"
#include "support/gate.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"

namespace ostrel::kiosk {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::Gate;

using Lines = ostrel::testing::PrintedLines;

// An action that counts its calls and remembers the thread of the last one.
struct Action {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::function<void()> fn() {
    return [this] {
      thread = GetCurrentThreadId();
      ++calls;
    };
  }
};

HotkeyOptions quickOptions(Lines& lines, int attempts = 2, std::chrono::milliseconds wait = 20ms) {
  HotkeyOptions o;
  o.attempts = attempts;
  o.retryWait = wait;
  o.say = lines.sink();
  return o;
}

// Holds a chord on the calling thread, the way another program would.
class HeldChord {
public:
  HeldChord(int id, const Hotkey& key) : id_(id) {
    held_ = RegisterHotKey(nullptr, id_, key.modifiers, key.virtualKey) != 0;
  }
  ~HeldChord() {
    if (held_) UnregisterHotKey(nullptr, id_);
  }
  bool held() const { return held_; }

private:
  int id_;
  bool held_ = false;
};

// Destroys the loop on a thread of its own and tells whether that finished
// within the limit; a loop that hangs fails the test instead of hanging it.
bool endsWithin(std::unique_ptr<InputLoop> loop, std::chrono::milliseconds limit = 60s) {
  auto done = std::make_shared<Gate>();
  std::thread([loop = std::move(loop), done]() mutable {
    loop.reset();
    done->open();
  }).detach();
  return done->wait(limit);
}

std::string failedPrefix(std::string_view name) {
  std::string s = "kiosk hotkey: RegisterHotKey(";
  s.append(name);
  s.append(") failed after retries (");
  return s;
}
constexpr std::string_view kFailedSuffix = ") - combo likely taken by another app";

TEST(KioskHotkeysWin32, BothChordsOnTheLoopThreadEachToItsAction) {
  Lines lines;
  Action exitAction, resumeAction;
  auto loop = startKioskHotkeys(exitAction.fn(), resumeAction.fn(), quickOptions(lines));
  ASSERT_TRUE(lines.waitFor("kiosk hotkeys registered (exit=true resume=true)"));
  EXPECT_EQ(lines.all().size(), 1u);
  EXPECT_EQ(hotkeyFailures(*loop), 0);
  const DWORD loopThread = hotkeyThreadId(*loop);
  ASSERT_NE(loopThread, 0u);
  EXPECT_NE(loopThread, GetCurrentThreadId());
  {
    // The loop holds both chords: nobody else gets them meanwhile.
    HeldChord q(101, kExitHotkey), k(102, kResumeHotkey);
    EXPECT_FALSE(q.held());
    EXPECT_FALSE(k.held());
  }

  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 1, 0));
  ASSERT_TRUE(eventually([&] { return exitAction.calls == 1; }));
  EXPECT_EQ(resumeAction.calls, 0);
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 2, 0));
  ASSERT_TRUE(eventually([&] { return resumeAction.calls == 1; }));
  // An unknown id and other messages do nothing; the exit after them shows
  // they were seen first (one loop, one worker, in order).
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 3, 0));
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 1, 0));
  ASSERT_TRUE(eventually([&] { return exitAction.calls == 2; }));
  EXPECT_EQ(resumeAction.calls, 1);
  // The actions run off the loop's thread, which never waits for them.
  EXPECT_NE(exitAction.thread.load(), loopThread);
  EXPECT_NE(resumeAction.thread.load(), loopThread);

  ASSERT_TRUE(endsWithin(std::move(loop)));
  // The chords were given up on the way out.
  HeldChord q(101, kExitHotkey), k(102, kResumeHotkey);
  EXPECT_TRUE(q.held());
  EXPECT_TRUE(k.held());
}

TEST(KioskHotkeysWin32, AChordHeldElsewhereIsGivenUpAfterItsAttemptsAndTheOtherWorksAlone) {
  HeldChord taken(201, kExitHotkey);
  ASSERT_TRUE(taken.held());
  Lines lines;
  Action exitAction, resumeAction;
  auto loop = startKioskHotkeys(exitAction.fn(), resumeAction.fn(), quickOptions(lines, 2));
  ASSERT_TRUE(lines.waitFor("kiosk hotkeys registered (exit=false resume=true)"));
  EXPECT_EQ(hotkeyFailures(*loop), 2);
  const auto got = lines.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(failedPrefix("Ctrl+Shift+Q"))) << got[0];
  EXPECT_TRUE(got[0].ends_with(kFailedSuffix)) << got[0];
  // The reason is the system's text for the last error, never empty.
  EXPECT_GT(got[0].size(), failedPrefix("Ctrl+Shift+Q").size() + kFailedSuffix.size()) << got[0];

  ASSERT_TRUE(PostThreadMessageW(hotkeyThreadId(*loop), WM_HOTKEY, 2, 0));
  ASSERT_TRUE(eventually([&] { return resumeAction.calls == 1; }));
  ASSERT_TRUE(endsWithin(std::move(loop)));
}

TEST(KioskHotkeysWin32, WithNeitherChordTheLoopEndsWithoutTheRegisteredLine) {
  HeldChord q(301, kExitHotkey), k(302, kResumeHotkey);
  ASSERT_TRUE(q.held());
  ASSERT_TRUE(k.held());
  Lines lines;
  Action exitAction, resumeAction;
  auto loop = startKioskHotkeys(exitAction.fn(), resumeAction.fn(), quickOptions(lines, 1));
  ASSERT_TRUE(eventually([&] { return lines.all().size() == 2; }));
  const DWORD loopThread = hotkeyThreadId(*loop);
  ASSERT_NE(loopThread, 0u);
  // The thread is gone: nothing can be posted to it any more.
  EXPECT_TRUE(eventually([&] { return !PostThreadMessageW(loopThread, WM_NULL, 0, 0); }));
  const auto got = lines.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(failedPrefix("Ctrl+Shift+Q"))) << got[0];
  EXPECT_TRUE(got[1].starts_with(failedPrefix("Ctrl+Shift+K"))) << got[1];
  EXPECT_EQ(hotkeyFailures(*loop), 2);
  ASSERT_TRUE(endsWithin(std::move(loop)));
  EXPECT_EQ(exitAction.calls + resumeAction.calls, 0);
}

TEST(KioskHotkeysWin32, EndsAtOnceWhileWaitingToTryAgain) {
  HeldChord taken(401, kExitHotkey);
  ASSERT_TRUE(taken.held());
  Lines lines;
  // An hour between attempts: only the end of the loop can cut it short.
  auto loop = startKioskHotkeys({}, {}, quickOptions(lines, 10, std::chrono::hours(1)));
  ASSERT_TRUE(eventually([&] { return hotkeyFailures(*loop) == 1; }));
  ASSERT_TRUE(endsWithin(std::move(loop)));
  EXPECT_TRUE(lines.all().empty());  // neither a failure nor a registered line
}

TEST(KioskHotkeysWin32, EndsAtOnceWhenDestroyedRightAfterStarting) {
  // However early the quit comes, even before the thread has its message
  // queue, it is not lost.
  for (int i = 0; i < 20; ++i) {
    Lines lines;
    ASSERT_TRUE(endsWithin(startKioskHotkeys({}, {}, quickOptions(lines)))) << "round " << i;
  }
  // Nothing was left holding the chords.
  HeldChord q(501, kExitHotkey), k(502, kResumeHotkey);
  EXPECT_TRUE(q.held());
  EXPECT_TRUE(k.held());
}

TEST(KioskHotkeysWin32, AnAbsentActionIsSkipped) {
  Lines lines;
  Action resumeAction;
  auto loop = startKioskHotkeys({}, resumeAction.fn(), quickOptions(lines));
  ASSERT_TRUE(lines.waitFor("kiosk hotkeys registered (exit=true resume=true)"));
  const DWORD loopThread = hotkeyThreadId(*loop);
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(loopThread, WM_HOTKEY, 2, 0));
  ASSERT_TRUE(eventually([&] { return resumeAction.calls == 1; }));
  ASSERT_TRUE(endsWithin(std::move(loop)));
}

}  // namespace
}  // namespace ostrel::kiosk

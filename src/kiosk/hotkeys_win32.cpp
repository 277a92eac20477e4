// The maintenance chords on Windows: RegisterHotKey without a window sends
// WM_HOTKEY to the registering thread's queue, so one thread registers the
// chords, runs the message loop and gives them up again, for the loop's
// whole life.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/service.hpp"
#include "base/text.hpp"
#include "kiosk/input.hpp"
#include "kiosk/loops_win32.hpp"
#include "kiosk/texts_windows.hpp"

namespace ostrel::kiosk {

namespace {

// The system's text for a Win32 error, "error <n>" when it has none.
std::string errorText(DWORD code) {
  wchar_t buf[512] = {0};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                           nullptr);
  if (n == 0) return "error " + std::to_string(code);
  int size = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  out = trimSpace(out);
  return out.empty() ? "error " + std::to_string(code) : out;
}

// A chord held down repeats; its actions need not pile up without end.
constexpr size_t kPendingActions = 16;

class HotkeyLoop final : public InputLoop {
public:
  HotkeyLoop(std::function<void()> onExit, std::function<void()> onResume, HotkeyOptions options)
      : onExit_(std::move(onExit)),
        onResume_(std::move(onResume)),
        options_(std::move(options)),
        worker_(kPendingActions) {
    if (!options_.say) options_.say = [](const std::string& line) { ostrel::say("{}", line); };
    if (auto started = loop_.start([this](const EventLoopThread::Loop& l) { run(l); }); !started)
      options_.say("kiosk hotkeys: cannot start (" + started.error().message() +
                   "); Ctrl+Shift+Q and Ctrl+Shift+K are not available");
  }

  ~HotkeyLoop() override {
    loop_.stop();
    worker_.stop();
  }

  unsigned long threadId() const { return loop_.threadId(); }
  int failures() const { return failures_.load(); }

private:
  void run(const EventLoopThread::Loop& l) {
    MSG msg;
    const bool exitHeld = hold(l, kExitHotkey);
    const bool resumeHeld = !l.stopping() && hold(l, kResumeHotkey);
    if (l.stopping() || (!exitHeld && !resumeHeld)) {
      release(exitHeld, resumeHeld);
      return;
    }
    options_.say(hotkeysRegisteredMessage(exitHeld, resumeHeld));
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0 || r == -1) break;
      if (msg.message != kWmHotkey) continue;
      if (msg.wParam == static_cast<WPARAM>(kExitHotkey.id)) act(onExit_);
      if (msg.wParam == static_cast<WPARAM>(kResumeHotkey.id)) act(onResume_);
    }
    release(exitHeld, resumeHeld);
  }

  // Registers the chord, trying again after a wait while another program
  // holds it. False when every attempt failed or the loop is ending.
  bool hold(const EventLoopThread::Loop& l, const Hotkey& key) {
    DWORD error = 0;
    for (int i = 0; i < std::max(1, options_.attempts); ++i) {
      if (RegisterHotKey(nullptr, key.id, key.modifiers, key.virtualKey)) return true;
      error = GetLastError();
      ++failures_;
      if (!l.pause(options_.retryWait)) return false;
    }
    options_.say(hotkeyFailedMessage("RegisterHotKey", key.name, errorText(error)));
    return false;
  }

  void release(bool exitHeld, bool resumeHeld) {
    if (exitHeld) UnregisterHotKey(nullptr, kExitHotkey.id);
    if (resumeHeld) UnregisterHotKey(nullptr, kResumeHotkey.id);
  }

  // The loop goes straight back to its queue; the action runs on the
  // worker, in the order the chords came.
  void act(const std::function<void()>& action) {
    if (action) worker_.post(action);
  }

  const std::function<void()> onExit_;
  const std::function<void()> onResume_;
  HotkeyOptions options_;
  SerialWorker worker_;
  std::atomic<int> failures_{0};
  EventLoopThread loop_;
};

}  // namespace

std::unique_ptr<InputLoop> startKioskHotkeys(std::function<void()> onExit, std::function<void()> onResume,
                                             HotkeyOptions options) {
  return std::make_unique<HotkeyLoop>(std::move(onExit), std::move(onResume), std::move(options));
}

unsigned long hotkeyThreadId(const InputLoop& loop) {
  const auto* hotkeys = dynamic_cast<const HotkeyLoop*>(&loop);
  return hotkeys ? hotkeys->threadId() : 0;
}

int hotkeyFailures(const InputLoop& loop) {
  const auto* hotkeys = dynamic_cast<const HotkeyLoop*>(&loop);
  return hotkeys ? hotkeys->failures() : 0;
}

}  // namespace ostrel::kiosk

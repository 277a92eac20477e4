#pragma once
// The maintenance chords and the session monitor: Ctrl+Shift+Q pauses the
// kiosk to the desktop, Ctrl+Shift+K resumes it, and so does unlocking or
// logging on to the player's session. Each runs on a thread of its own for
// as long as the returned loop lives; the actions run on a worker of their
// own, so that a loop never waits for a pause or a resume to finish.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::kiosk {

struct Hotkey {
  int id;
  unsigned modifiers;   // Windows: Control 2 + Shift 4
  unsigned virtualKey;  // Windows virtual-key code; the letter's code elsewhere
  std::string_view name;
};
inline constexpr unsigned kHotkeyModifiers = 6;
inline constexpr Hotkey kExitHotkey{1, kHotkeyModifiers, 81, "Ctrl+Shift+Q"};
inline constexpr Hotkey kResumeHotkey{2, kHotkeyModifiers, 75, "Ctrl+Shift+K"};

// "kiosk hotkey: RegisterHotKey(%s) failed after retries (%v) - combo likely
// taken by another app" (Windows) and its X11 counterpart.
std::string hotkeyFailedMessage(std::string_view api, std::string_view name, std::string_view error);
// "kiosk hotkeys registered (exit=%v resume=%v)".
std::string hotkeysRegisteredMessage(bool exit, bool resume);

// A running loop; destroying it ends the loop and waits for its thread.
class InputLoop {
public:
  virtual ~InputLoop() = default;
};

struct HotkeyOptions {
  int attempts = 10;                                // per hotkey
  std::chrono::milliseconds retryWait{3000};        // after each failed attempt
  std::function<void(const std::string&)> say;      // the player's output when empty
  std::string display;                              // X11: the display; $DISPLAY when empty
};
// Registers the two chords (either action may be empty) and runs until the
// loop is destroyed. Nothing runs when neither chord can be registered.
std::unique_ptr<InputLoop> startKioskHotkeys(std::function<void()> onExit, std::function<void()> onResume,
                                             HotkeyOptions options = {});

struct SessionOptions {
  std::function<void(const std::string&)> say;  // the player's output when empty
  std::string busAddress;                       // Linux: the system bus when empty
};
// Calls onResume when the player's session is unlocked or logged on to.
// Nothing runs without a callback (null is returned).
std::unique_ptr<InputLoop> startSessionMonitor(std::function<void()> onResume, SessionOptions options = {});

}  // namespace ostrel::kiosk

// The maintenance chords on X11: key grabs on the root window, so that they
// work whichever window has the focus (the kiosk browser usually does).
// Spoken through xcb rather than Xlib: a lost X server is a connection
// error to report, where Xlib would end the whole process.
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fmt/format.h>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/service.hpp"
#include "kiosk/chords.hpp"
#include "kiosk/input.hpp"
#include "platform/system.hpp"

namespace ostrel::kiosk {

namespace {

std::string xErrorName(uint8_t code) {
  switch (code) {
    case 10: return "BadAccess";
    case 2: return "BadValue";
    case 3: return "BadWindow";
    default: return fmt::format("X error {}", code);
  }
}

// The first key code whose unshifted symbol is keysym; 0 when none.
uint8_t keycodeFor(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t min = setup->min_keycode, max = setup->max_keycode;
  auto* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, min, static_cast<uint8_t>(max - min + 1)), nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode;
  uint8_t found = 0;
  for (int k = min; k <= max && per > 0 && !found; ++k)
    if (syms[(k - min) * per] == keysym) found = static_cast<uint8_t>(k);
  free(reply);
  return found;
}

class X11Hotkeys final : public InputLoop {
public:
  X11Hotkeys(std::function<void()> onExit, std::function<void()> onResume, HotkeyOptions o)
      : onExit_(std::move(onExit)), onResume_(std::move(onResume)), o_(std::move(o)) {
    if (!o_.say) o_.say = [](const std::string& line) { say("{}", line); };
    if (auto started = loop_.start([this](const EventLoopThread::Loop& l) { run(l); }); !started)
      o_.say(fmt::format("kiosk hotkeys: cannot start ({}); Ctrl+Shift+Q and Ctrl+Shift+K are not available",
                         started.error().message()));
  }

  ~X11Hotkeys() override {
    loop_.stop();
    worker_.stop();
  }

private:
  // Waits for the X connection or the stop. False once stopped.
  static bool waitFor(const EventLoopThread::Loop& l, int fd) {
    auto woke = l.waitFd(fd, POLLIN, -1);
    return !(woke && *woke == EventLoopThread::Loop::Wake::Stopped);
  }

  // Grabs the chord with every lock combination; on an error, undoes the
  // grabs made and says why.
  std::optional<std::string> grab(xcb_connection_t* c, xcb_window_t root, uint8_t keycode) {
    if (keycode == 0) return "no key for it in the keyboard map";
    std::optional<std::string> error;
    for (uint16_t locks : kLockVariants) {
      xcb_generic_error_t* e = xcb_request_check(
          c, xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(kChordMask | locks), keycode,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (e) {
        error = xErrorName(e->error_code);
        free(e);
      }
    }
    if (error) ungrab(c, root, keycode);
    return error;
  }

  static void ungrab(xcb_connection_t* c, xcb_window_t root, uint8_t keycode) {
    for (uint16_t locks : kLockVariants)
      xcb_ungrab_key(c, keycode, root, static_cast<uint16_t>(kChordMask | locks));
    xcb_flush(c);
  }

  // Up to `attempts` tries, waiting after each failure; false when stopped
  // or all failed (said).
  bool grabWithRetries(const EventLoopThread::Loop& l, xcb_connection_t* c, xcb_window_t root, uint8_t keycode,
                       const Hotkey& hk) {
    std::string last;
    for (int i = 0; i < o_.attempts; ++i) {
      auto err = grab(c, root, keycode);
      if (!err) return true;
      last = *err;
      if (!l.pause(o_.retryWait)) return false;
    }
    o_.say(hotkeyFailedMessage("XGrabKey", hk.name, last));
    return false;
  }

  void run(const EventLoopThread::Loop& l) {
    const std::string display = o_.display.empty() ? platform::getEnv("DISPLAY") : o_.display;
    int screenNo = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
    if (xcb_connection_has_error(c)) {
      o_.say(fmt::format("kiosk hotkeys: cannot open the X display {}; Ctrl+Shift+Q and Ctrl+Shift+K are not "
                         "available",
                         display.empty() ? "(DISPLAY is not set)" : display));
      xcb_disconnect(c);
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const uint8_t exitKey = keycodeFor(c, kKeysymQ), resumeKey = keycodeFor(c, kKeysymK);

    const bool exitOk = grabWithRetries(l, c, root, exitKey, kExitHotkey);
    const bool resumeOk = grabWithRetries(l, c, root, resumeKey, kResumeHotkey);
    if (exitOk || resumeOk) {
      o_.say(hotkeysRegisteredMessage(exitOk, resumeOk));
      loop(l, c, exitOk ? exitKey : 0, resumeOk ? resumeKey : 0);
      if (!xcb_connection_has_error(c)) {
        if (exitOk) ungrab(c, root, exitKey);
        if (resumeOk) ungrab(c, root, resumeKey);
      }
    }
    xcb_disconnect(c);
  }

  void loop(const EventLoopThread::Loop& l, xcb_connection_t* c, uint8_t exitKey, uint8_t resumeKey) {
    const int fd = xcb_get_file_descriptor(c);
    while (waitFor(l, fd)) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
          const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
          const auto chord = chordForKeyPress(key->detail, key->state, exitKey, resumeKey);
          const auto& action = chord == 1 ? onExit_ : onResume_;
          if (chord && action) worker_.post(action);
        }
        free(ev);
      }
      if (xcb_connection_has_error(c)) {
        o_.say("kiosk hotkeys: the X connection was lost; Ctrl+Shift+Q and Ctrl+Shift+K no longer work");
        return;
      }
    }
  }

  std::function<void()> onExit_, onResume_;
  HotkeyOptions o_;
  SerialWorker worker_;
  EventLoopThread loop_;
};

}  // namespace

std::unique_ptr<InputLoop> startKioskHotkeys(std::function<void()> onExit, std::function<void()> onResume,
                                             HotkeyOptions options) {
  return std::make_unique<X11Hotkeys>(std::move(onExit), std::move(onResume), std::move(options));
}

}  // namespace ostrel::kiosk

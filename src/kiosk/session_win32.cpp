// The session monitor on Windows: a message-only window registered for the
// session notifications of its own session. Window messages go to the
// thread that created the window, so one thread creates it, runs its
// message loop and destroys it again.
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>

#include "base/event_loop.hpp"
#include "base/service.hpp"
#include "kiosk/input.hpp"
#include "kiosk/loops_win32.hpp"
#include "kiosk/texts_windows.hpp"

namespace ostrel::kiosk {

namespace {

// Unlocks and logons come one at a time; a few waiting at once is plenty.
constexpr size_t kPendingResumes = 4;

class SessionLoop final : public InputLoop {
public:
  explicit SessionLoop(std::function<void()> onResume)
      : sessionOnResume_(std::move(onResume)), worker_(kPendingResumes) {
    // Without its thread the monitor is simply absent, as without its
    // window below.
    (void)loop_.start([this](const EventLoopThread::Loop&) { run(); });
  }

  ~SessionLoop() override {
    loop_.stop();
    worker_.stop();
  }

  int resumesStarted() const { return resumesStarted_.load(); }

private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kWmWtsSessionChange && sessionChangeResumes(static_cast<std::uintptr_t>(wParam))) {
      // Set right after the window was created, before it was registered
      // for the notifications.
      if (auto* self = reinterpret_cast<SessionLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
        ++self->resumesStarted_;
        self->worker_.post(self->sessionOnResume_);
      }
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  void run() {
    MSG msg;
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SessionLoop::windowProc;
    wc.hInstance = module;
    wc.lpszClassName = kSessionMonitorClassW;
    // Without the class or the window the monitor is simply absent: the
    // hotkeys and the beacon still resume the kiosk.
    if (RegisterClassExW(&wc) == 0) return;
    HWND hwnd = CreateWindowExW(0, kSessionMonitorClassW, kSessionMonitorClassW, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE, nullptr, module, nullptr);
    if (hwnd == nullptr) {
      UnregisterClassW(kSessionMonitorClassW, module);
      return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    WTSRegisterSessionNotification(hwnd, kNotifyForThisSession);
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0 || r == -1) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    WTSUnRegisterSessionNotification(hwnd);
    DestroyWindow(hwnd);
    // So that a later monitor of this process can register the class anew.
    UnregisterClassW(kSessionMonitorClassW, module);
  }

  const std::function<void()> sessionOnResume_;
  SerialWorker worker_;
  std::atomic<int> resumesStarted_{0};
  EventLoopThread loop_;
};

}  // namespace

std::unique_ptr<InputLoop> startSessionMonitor(std::function<void()> onResume, SessionOptions /*options*/) {
  if (!onResume) return nullptr;
  return std::make_unique<SessionLoop>(std::move(onResume));
}

int sessionResumesStarted(const InputLoop& loop) {
  const auto* session = dynamic_cast<const SessionLoop*>(&loop);
  return session ? session->resumesStarted() : 0;
}

}  // namespace ostrel::kiosk

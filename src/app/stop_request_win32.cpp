#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/stop_request.hpp"

namespace ostrel {

namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool done = false;
};

StopState& state() {
  static StopState* s = new StopState;  // used by handler threads until the very end
  return *s;
}

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleControl(DWORD type) {
  StopState& s = state();
  {
    std::lock_guard lk(s.mu);
    s.requested = true;
  }
  s.cv.notify_all();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning lets Windows end the process at once; hold it until the
    // player has stopped cleanly (Windows has its own limit on the wait).
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(20), [&] { return s.done; });
  }
  return TRUE;
}

}  // namespace

void prepareStopRequests() {
  // A process started in a new process group begins with Ctrl+C ignored.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// The request wait is a thread for the life of the process: a stop request
// may come at any moment until the exit, so nothing joins it; it holds only
// the process-wide stop state, which is never destroyed.
void watchStopRequests(std::function<void()> onRequest) {
  std::thread([onRequest = std::move(onRequest)] {
    StopState& s = state();
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.requested; });
    }
    onRequest();
  }).detach();
}

void stopRequestsDone() {
  StopState& s = state();
  {
    std::lock_guard lk(s.mu);
    s.done = true;
  }
  s.cv.notify_all();
}

}  // namespace ostrel

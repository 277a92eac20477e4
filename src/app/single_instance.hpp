#pragma once
// Only one player drives the screen: the first to bind a fixed loopback port
// owns it; a second copy asks the owner to come back to the screen and exits.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/service.hpp"

namespace ostrel {

inline constexpr const char* kAlreadyRunningMessage =
    "Ostrel Player is already running on this machine - brought it back to the screen instead of starting a "
    "second copy";
inline constexpr uint16_t kSingleInstancePort = 47653;

struct SingleInstanceOptions {
  uint16_t port = kSingleInstancePort;
  bool respawn = false;  // started by our own relaunch: wait for the old process to let go
  int respawnAttempts = 30;
  std::chrono::milliseconds respawnWait{200};
  std::chrono::milliseconds showTimeout{2000};
};

class SingleInstance {
public:
  ~SingleInstance();
  // Sets what a "/show" request triggers.
  void setResume(std::function<void()> fn);
  // False for the empty guard (the port was held by something that is not a player).
  bool bound() const { return server_ != nullptr; }
  // Stops serving and waits for running resume actions.
  void stop();

private:
  friend Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const SingleInstanceOptions&);
  void onShow();

  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::function<void()> onResume_;
  bool stopped_ = false;
  SerialWorker worker_;  // last: it goes before the state it uses
};

// The options from the environment ("ZARNITH_RESPAWN", and the port override
// for side-by-side test runs).
SingleInstanceOptions singleInstanceOptionsFromEnv();
Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const SingleInstanceOptions& opts);

}  // namespace ostrel

#pragma once
// What the kiosk renderer needs from the operating system: finding, stopping
// and starting the player's own browser. One implementation per system, and
// fakes in tests.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

// A browser process this player started.
class BrowserProcess {
public:
  virtual ~BrowserProcess() = default;
  // True while the process has not ended. Collects the exit status of a
  // process that has ended, so that it never lingers as a zombie.
  virtual bool running() = 0;
  // Stops the process and everything it started: a polite request first,
  // then a forced stop once grace has passed.
  virtual void terminate(std::chrono::milliseconds grace) = 0;
  virtual long pid() const = 0;
};

class KioskHost {
public:
  virtual ~KioskHost() = default;
  // Stops every browser process that uses profileDir; results are ignored.
  virtual void killStale(const std::string& profileDir, const std::string& browserExe) = 0;
  // True when a browser process that uses profileDir exists.
  virtual bool alive(const std::string& profileDir, const std::string& browserExe) = 0;
  // Switches that this system adds after the fixed kiosk switches.
  virtual std::vector<std::string> extraArgs() { return {}; }
  // Starts exe with args, standard output going to the process's real
  // standard output; does not wait for it.
  virtual Result<std::unique_ptr<BrowserProcess>> start(const std::string& exe,
                                                        const std::vector<std::string>& args) = 0;
};

// The implementation for the system the player runs on.
std::unique_ptr<KioskHost> systemKioskHost();

// The two process queries on their own, for the Player's clean-up of an
// earlier run. An empty profileDir matches nothing.
void platformKillStaleKiosk(const std::string& profileDir, const std::string& browserExe);
bool platformKioskAlive(const std::string& profileDir, const std::string& browserExe);

}  // namespace ostrel

#pragma once
// What the kiosk renderer needs from the operating system: finding, stopping
// and starting the player's own browser. One implementation per system, and
// fakes in tests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/screen.hpp"

namespace ostrel {

// Width and height of a screen in pixels.
using ScreenSize = platform::ScreenSize;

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
  // False only when none was found: a host that cannot tell says true.
  virtual bool killStale(const std::string& profileDir, const std::string& browserExe) = 0;
  // True when a browser process that uses profileDir exists.
  virtual bool alive(const std::string& profileDir, const std::string& browserExe) = 0;
  // The size of the screen the browser draws on, asked afresh on every
  // call; none when it cannot be told (no display yet, no answer in time,
  // or a system where the browser sizes its window itself).
  virtual std::optional<ScreenSize> screenSize() { return std::nullopt; }
  // Switches that this system adds after the fixed kiosk switches, for a
  // browser started on a screen of this size (none: unknown).
  virtual std::vector<std::string> extraArgs(std::optional<ScreenSize> /*screen*/) { return {}; }
  // Starts exe with args, standard output going to the process's real
  // standard output; does not wait for it.
  virtual Result<std::unique_ptr<BrowserProcess>> start(const std::string& exe,
                                                        const std::vector<std::string>& args) = 0;
};

// The fixed switches followed by a host's additions. Chromium honours only
// the last of several --disable-features or --enable-features switches, so an
// addition of either kind is merged into the one already there (names kept
// in order, each once) rather than appended.
std::vector<std::string> withExtraArgs(std::vector<std::string> fixed, const std::vector<std::string>& extra);

// The implementation for the system the player runs on.
std::unique_ptr<KioskHost> systemKioskHost();

// The two process queries of the system's host, without a renderer. An
// empty profileDir matches nothing.
void platformKillStaleKiosk(const std::string& profileDir, const std::string& browserExe);
bool platformKioskAlive(const std::string& profileDir, const std::string& browserExe);

}  // namespace ostrel

#pragma once
// The kiosk browser on Linux: Chromium or Chrome, recognised through /proc by
// its executable name and its profile folder, started in a process group of
// its own so that the whole browser tree can be stopped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/processes.hpp"
#include "platform/screen.hpp"
#include "render/kiosk_host.hpp"

namespace ostrel {

// The executable names a player browser may have on Linux, plus the
// configured executable's own name.
std::vector<std::string> linuxBrowserNames(std::string_view browserExe);

// A process is the player's browser when one of its names is a browser name
// and one of its arguments is exactly --user-data-dir=<profileDir>; a
// browser with any other profile (even one whose folder starts the same way)
// never matches.
bool isKioskProcess(const platform::ProcessInfo& p, const std::string& profileDir,
                    const std::vector<std::string>& names);

// The ids of the player's browser processes under procRoot (other than this
// one).
std::vector<long> findKioskProcesses(const std::string& profileDir, const std::string& browserExe,
                                     const std::string& procRoot = "/proc");

// "1920x1080" into width and height; none for anything else, and for sizes
// no screen has (zero, negative, beyond 32768).
std::optional<ScreenSize> parseScreenSize(std::string_view text);
// The switches added after the fixed ones: --no-sandbox as root, the window
// placed over the whole screen when its size is known, and as little of the
// browser's own background traffic (updates, sign-in, hints, reports) as
// switches can stop, on a screen that only shows local pages. The
// --disable-features switch among them is merged into the fixed one
// (withExtraArgs).
std::vector<std::string> linuxExtraArgs(bool asRoot, std::optional<ScreenSize> screen);

// The X screen's size: OSTREL_SCREEN_SIZE when it holds a size, else the
// screen of the X server named by DISPLAY (platform::xScreenSize). None at
// once without DISPLAY or without a server there; none after limit when the
// server does not answer, and at once for a while after that.
std::optional<ScreenSize> detectScreenSize(std::chrono::milliseconds limit = platform::kScreenQueryLimit);

class LinuxKioskHost : public KioskHost {
public:
  // How long stopped browsers get to exit before they are killed.
  std::chrono::milliseconds grace{2000};

  bool killStale(const std::string& profileDir, const std::string& browserExe) override;
  bool alive(const std::string& profileDir, const std::string& browserExe) override;
  std::optional<ScreenSize> screenSize() override;
  std::vector<std::string> extraArgs(std::optional<ScreenSize> screen) override;
  Result<std::unique_ptr<BrowserProcess>> start(const std::string& exe,
                                                const std::vector<std::string>& args) override;
};

}  // namespace ostrel

#pragma once
// The kiosk shell lockdown: on a machine marked as a kiosk (kiosk-shell.json
// in the data folder) the desktop around the kiosk browser is taken away
// from passers-by while the kiosk runs, and given back while a technician
// has paused it. What "taken away" means is the system's: taskbars and
// per-user policies on Windows; nothing on Linux, where the session itself
// is the kiosk's.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/service.hpp"

namespace ostrel::kiosk {

// What playback calls when it pauses the kiosk to the desktop and when it
// resumes it.
class ShellLock {
public:
  virtual ~ShellLock() = default;
  // Locks or unlocks the shell; nothing when the shell control is not
  // enabled. Safe from any thread.
  virtual void setKioskShellLocked(bool locked) = 0;
};

// The system's side of the lockdown.
class ShellOps {
public:
  virtual ~ShellOps() = default;
  // Sets (true) or removes (false) the per-user policies.
  virtual void applyKioskUserPolicies(bool enabled) = 0;
  virtual void setTaskbarVisibility(bool show) = 0;
  // The line printed once when the shell control starts.
  virtual std::string activeMessage() const = 0;
};
// This system's operations: reg.exe and the taskbar windows on Windows,
// nothing elsewhere.
std::unique_ptr<ShellOps> systemShellOps();

inline constexpr std::string_view kKioskMarker = "kiosk-shell.json";
inline constexpr std::chrono::milliseconds kTaskbarGuardPeriod{750};

class KioskShell final : public ShellLock {
public:
  KioskShell(std::filesystem::path dataDir, std::unique_ptr<ShellOps> ops,
             std::function<void(const std::string&)> say = {});
  // Stops the taskbar guard.
  ~KioskShell() override;

  // Enables and locks the shell when the marker exists (an error of the
  // existence test counts as absent), starts the taskbar guard on ctx (it
  // runs until ctx ends or the shell goes) and prints the active line.
  // Returns whether the shell control is enabled. The guard does not wait
  // for the device to be paired: an unpaired kiosk is locked too.
  bool startKioskShellControl(const Context& ctx);
  void setKioskShellLocked(bool locked) override;
  bool enabled() const { return enabled_.load(); }
  bool locked() const { return locked_.load(); }

  // Hides the taskbars again while locked, every 750 ms, so that a
  // restarted Explorer's new taskbar does not stay. Only worth running when
  // enabled.
  std::unique_ptr<Service> taskbarGuard();
  void guardTick();

private:
  std::filesystem::path dataDir_;
  std::unique_ptr<ShellOps> ops_;
  std::function<void(const std::string&)> say_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> locked_{false};
  std::unique_ptr<ServiceGroup> guard_;  // last: stopped before the rest goes
};

}  // namespace ostrel::kiosk

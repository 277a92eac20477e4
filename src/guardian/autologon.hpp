#pragma once
// Keeping an unattended kiosk box logged on: the automatic-logon settings
// re-asserted when they drift, a box stuck at the logon screen rebooted (at
// most twice, six hours apart) before it is flagged for re-provisioning, and
// the player's task registered again when it has gone missing.
//
// The decisions live here; what they ask of the machine goes through an
// AutologonHost, so that the Windows host and the Linux host (the display
// manager's automatic login, the player's systemd user unit) share them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "guardian/files.hpp"
#include "platform/command_runner.hpp"

namespace ostrel::guardian {

// The automatic-logon settings as read. A setting that is missing reads as
// empty text.
struct AutologonValues {
  std::string autoAdminLogon;  // "1" when automatic logon is on
  std::string userName;
  std::string domainName;
  bool countPresent = false;  // a logon counter that would switch it off
};

// Drift: automatic logon off, another user or domain (letter case ignored),
// or a logon counter present.
bool autologonDrifted(const AutologonValues& v, const KioskInfo& kiosk);

class AutologonHost {
public:
  virtual ~AutologonHost() = default;
  // The settings, or why this machine's automatic logon cannot be managed.
  virtual Result<AutologonValues> readAutologon(const KioskInfo& kiosk) = 0;
  // The reason logged for a drift that was read.
  virtual std::string driftReason(const AutologonValues& v) const = 0;
  virtual Result<void> writeAutologon(const KioskInfo& kiosk) = 0;
  // The second tier of the re-assert (Windows: the stored password handed
  // to the logon tool); nothing by default.
  virtual void tier2(const KioskInfo& kiosk, const std::function<void(const std::string&)>& log);
  virtual bool kioskSessionActive(const std::string& user) = 0;
  virtual bool servicingInProgress() = 0;
  // What servicingInProgress looks for, for the log.
  virtual std::string servicingName() const = 0;
  virtual std::chrono::milliseconds systemUptime() = 0;
  // Starts the recovery reboot; its result is not used.
  virtual void reboot() = 0;
  virtual bool playerTaskExists() = 0;
  virtual Result<void> reRegisterPlayerTask(const std::string& userId) = 0;
};

// The guardian's runner of the real machine: each run within a time limit,
// so that a tool that never answers cannot hold the pass.
CommandRunner& guardianRunner();

// The Windows host: reg.exe, PowerShell, shutdown.exe and schtasks.exe by
// their full paths, run through `runner`. Built on every system so that its
// command lines are tested anywhere.
struct WindowsHostOptions {
  std::string systemRoot;            // the SystemRoot variable; "" means C:\Windows
  GuardianPaths paths;               // the data folder
  std::filesystem::path target;      // the installed player; the logon tool sits in "tools" beside it
  CommandRunner& runner;
  std::function<std::chrono::milliseconds()> uptime;
};
std::unique_ptr<AutologonHost> makeWindowsAutologonHost(WindowsHostOptions o);

// Registry wrappers over `runner`. regQuery gives the value's data trimmed, ""
// when the value or key is missing or the query fails.
std::string regQuery(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                     const std::string& name);
Result<void> regSetString(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                          const std::string& name, const std::string& value);
Result<void> regDelete(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                       const std::string& name);

// The host of the machine this build runs on.
std::unique_ptr<AutologonHost> systemAutologonHost(const GuardianPaths& paths, const std::filesystem::path& target);

// The autologon part of a pass and the player-task heal. The log is the
// guardian log; `workLocked` is this pass's lockdown result.
class AutologonHeal {
public:
  AutologonHeal(GuardianPaths paths, std::optional<KioskInfo> kiosk, AutologonHost& host, const Clock& clock,
                const GuardianLog& log, bool workLocked)
      : paths_(std::move(paths)), kiosk_(std::move(kiosk)), host_(host), clock_(clock), log_(log),
        workLocked_(workLocked) {}

  void autologonSelfHeal();
  void healPlayerTask();

  bool confirmStuckNoSession();
  void onHealthyKioskSession();
  void rebootForAutologonRecovery();

private:
  void reassert(const std::string& reason);

  GuardianPaths paths_;
  std::optional<KioskInfo> kiosk_;
  AutologonHost& host_;
  const Clock& clock_;
  const GuardianLog& log_;
  bool workLocked_;
};

// Constants of the recovery.
inline constexpr std::chrono::minutes kBootGrace{10};
inline constexpr int kStuckStreak = 2;
inline constexpr std::chrono::seconds kMinCountedGap{90};
inline constexpr int kMaxRecoveryReboots = 2;
inline constexpr std::chrono::hours kRebootCooldown{6};

}  // namespace ostrel::guardian

// The Windows host of the autologon heal: the Winlogon registry values, the
// logon tool, Explorer's owners, servicing, the reboot and the player's task.
// Everything runs through an injected runner, so the same code is tested on
// every system against recorded command lines.
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "guardian/autologon.hpp"
#include "guardian/windows_texts.hpp"
#include "platform/windows_commands.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

std::string regQuery(const RunOutFn& run, const std::string& systemRoot, const std::string& key,
                     const std::string& name) {
  // Only standard output: reg's "unable to find" goes to the error stream.
  auto out = run(regQueryArgs(systemRoot, key, name), false);
  if (!out) return {};
  return regQueryValue(*out, name);
}

Result<void> regSetString(const RunOutFn& run, const std::string& systemRoot, const std::string& key,
                          const std::string& name, const std::string& value) {
  auto out = run(regAddStringArgs(systemRoot, key, name, value), true);
  if (!out) return fail(out.error());
  return {};
}

Result<void> regDelete(const RunOutFn& run, const std::string& systemRoot, const std::string& key,
                       const std::string& name) {
  auto out = run(regDeleteArgs(systemRoot, key, name), true);
  if (!out) return fail(out.error());
  return {};
}

namespace {

class WindowsAutologonHost final : public AutologonHost {
public:
  explicit WindowsAutologonHost(WindowsHostOptions o) : o_(std::move(o)) {}

  Result<AutologonValues> readAutologon(const KioskInfo&) override {
    const std::string key(kWinlogonKey);
    AutologonValues v;
    v.autoAdminLogon = regQuery(o_.run, o_.systemRoot, key, "AutoAdminLogon");
    v.userName = regQuery(o_.run, o_.systemRoot, key, "DefaultUserName");
    v.domainName = regQuery(o_.run, o_.systemRoot, key, "DefaultDomainName");
    v.countPresent = !regQuery(o_.run, o_.systemRoot, key, "AutoLogonCount").empty();
    return v;
  }

  std::string driftReason(const AutologonValues& v) const override {
    return fmt::format("registry drift AutoAdminLogon={} user={} domain={} count={}", quote(v.autoAdminLogon),
                       quote(v.userName), quote(v.domainName), v.countPresent ? "true" : "false");
  }

  Result<void> writeAutologon(const KioskInfo& kiosk) override {
    const std::string key(kWinlogonKey);
    std::vector<std::string> failures;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"AutoAdminLogon", "1"},
                                      {"DefaultUserName", kiosk.user},
                                      {"DefaultDomainName", kiosk.domain}}) {
      if (auto r = regSetString(o_.run, o_.systemRoot, key, name, value); !r)
        failures.push_back(name + ": " + r.error().message());
    }
    // Absent already is the usual case; that failure says nothing.
    (void)regDelete(o_.run, o_.systemRoot, key, "AutoLogonCount");
    if (!failures.empty()) {
      std::string all;
      for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
      return fail(all);
    }
    return {};
  }

  void tier2(const KioskInfo& kiosk, const std::function<void(const std::string&)>& log) override {
    std::error_code ec;
    if (!fs::exists(o_.paths.storedPasswordPath(), ec)) return;
    const fs::path tool = o_.target.parent_path() / "tools" / "Autologon64.exe";
    if (!fs::exists(tool, ec)) {
      log("Tier 2 requested but Autologon64.exe missing at " + tool.string());
      return;
    }
    auto r = o_.run(powershellCommand(o_.systemRoot, autologonTier2Script(o_.paths.storedPasswordPath().string(),
                                                                          tool.string(), kiosk.user, kiosk.domain)),
                    true);
    if (!r) {
      log("Tier 2 Autologon64 re-assert failed: " + r.error().message());
      return;
    }
    log("Tier 2 autologon re-assert (LSA secret rewritten) OK");
  }

  bool kioskSessionActive(const std::string& user) override {
    auto out = o_.run(powershellCommand(o_.systemRoot, explorerOwnersScript()), false);
    return out && ownersInclude(*out, user);
  }

  bool servicingInProgress() override {
    auto out = o_.run(powershellCommand(o_.systemRoot, servicingScript()), false);
    return out && trimSpace(*out) == "yes";
  }

  std::string servicingName() const override {
    return "Windows servicing is in progress (TiWorker/TrustedInstaller)";
  }

  std::chrono::milliseconds systemUptime() override { return o_.uptime(); }

  void reboot() override { (void)o_.run(rebootArgs(o_.systemRoot), true); }

  bool playerTaskExists() override {
    return o_.run(win::schtasksQueryArgs(o_.systemRoot, std::string(kPlayerTask)), false).has_value();
  }

  Result<void> reRegisterPlayerTask(const std::string& userId) override {
    auto r = o_.run(powershellCommand(o_.systemRoot, reRegisterPlayerTaskScript(o_.target.string(),
                                                                                o_.paths.ostrelDataDir().string(),
                                                                                userId)),
                    true);
    if (!r) return fail(r.error());
    return {};
  }

private:
  WindowsHostOptions o_;
};

}  // namespace

std::unique_ptr<AutologonHost> makeWindowsAutologonHost(WindowsHostOptions o) {
  return std::make_unique<WindowsAutologonHost>(std::move(o));
}

}  // namespace ostrel::guardian

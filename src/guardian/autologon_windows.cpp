// The Windows host of the autologon heal: the Winlogon registry values, the
// logon tool, Explorer's owners, servicing, the reboot and the player's task.
// Everything runs through an injected runner, so the same code is tested on
// every system against recorded command lines.
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "guardian/autologon.hpp"
#include "guardian/texts_windows.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

std::string regQuery(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                     const std::string& name) {
  // Only standard output: reg's "unable to find" goes to the error stream.
  auto out = runner.runWith(regQueryArgs(systemRoot, key, name), {.withStderr = false});
  if (!out) return {};
  return regQueryValue(*out, name);
}

Result<void> regSetString(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                          const std::string& name, const std::string& value) {
  auto out = runner.run(regAddStringArgs(systemRoot, key, name, value));
  if (!out) return fail(out.error());
  return {};
}

Result<void> regDelete(CommandRunner& runner, const std::string& systemRoot, const std::string& key,
                       const std::string& name) {
  auto out = runner.run(regDeleteArgs(systemRoot, key, name));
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
    v.autoAdminLogon = regQuery(o_.runner, o_.systemRoot, key, "AutoAdminLogon");
    v.userName = regQuery(o_.runner, o_.systemRoot, key, "DefaultUserName");
    v.domainName = regQuery(o_.runner, o_.systemRoot, key, "DefaultDomainName");
    v.countPresent = !regQuery(o_.runner, o_.systemRoot, key, "AutoLogonCount").empty();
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
      if (auto r = regSetString(o_.runner, o_.systemRoot, key, name, value); !r)
        failures.push_back(name + ": " + r.error().message());
    }
    // Absent already is the usual case; that failure says nothing.
    (void)regDelete(o_.runner, o_.systemRoot, key, "AutoLogonCount");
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
    auto r = o_.runner.run(powershellCommand(
        o_.systemRoot,
        autologonTier2Script(o_.paths.storedPasswordPath().string(), tool.string(), kiosk.user, kiosk.domain)));
    if (!r) {
      log("Tier 2 Autologon64 re-assert failed: " + r.error().message());
      return;
    }
    log("Tier 2 autologon re-assert (LSA secret rewritten) OK");
  }

  bool kioskSessionActive(const std::string& user) override {
    auto out = o_.runner.runWith(powershellCommand(o_.systemRoot, explorerOwnersScript()), {.withStderr = false});
    return out && ownersInclude(*out, user);
  }

  bool servicingInProgress() override {
    auto out = o_.runner.runWith(powershellCommand(o_.systemRoot, servicingScript()), {.withStderr = false});
    return out && trimSpace(*out) == "yes";
  }

  std::string servicingName() const override {
    return "Windows servicing is in progress (TiWorker/TrustedInstaller)";
  }

  std::chrono::milliseconds systemUptime() override { return o_.uptime(); }

  void reboot() override { (void)o_.runner.run(rebootArgs(o_.systemRoot)); }

  bool playerTaskExists() override {
    return o_.runner.runWith(win::schtasksQueryArgs(o_.systemRoot, std::string(kPlayerTask)), {.withStderr = false})
        .has_value();
  }

  Result<void> reRegisterPlayerTask(const std::string& userId) override {
    auto r = o_.runner.run(powershellCommand(
        o_.systemRoot, reRegisterPlayerTaskScript(o_.target.string(), o_.paths.ostrelDataDir().string(), userId)));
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

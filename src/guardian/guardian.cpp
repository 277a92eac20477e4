#include "guardian/guardian.hpp"

#include "base/build_info.hpp"
#include "base/context.hpp"
#include "guardian/pending.hpp"
#include "platform/system.hpp"

namespace ostrel::guardian {

GuardianPass systemGuardianPass() {
  GuardianPass p;
  p.version = std::string(buildVersion());
  p.pinnedKey = std::string(buildUpdateKeyHex());
  p.target = guardianInstallTarget(platform::executablePath());
  p.computerName = kioskComputerName(platform::getEnv("COMPUTERNAME"), platform::hostName());
  return p;
}

int guardianMain(const GuardianPass& pass) {
  const GuardianLog log(pass.paths.guardianLogPath(), *pass.clock);
  const LogFn logFn = [&log](const std::string& m) { log(m); };
  const bool locked = pass.lockWorkDir(pass.paths.guardianWorkDir(), logFn);
  log("run start (version " + pass.version + ", work-dir locked=" + (locked ? "true" : "false") + ")");
  {
    auto host = pass.autologonHost(pass.paths, pass.target);
    AutologonHeal heal(pass.paths, kioskInfo(pass.paths, pass.computerName, logFn), *host, *pass.clock, log, locked);
    heal.autologonSelfHeal();
    heal.healPlayerTask();
  }
  if (locked) {
    applyPendingUpdate(PendingInstall{
        .paths = pass.paths,
        .target = pass.target,
        .runningVersion = pass.version,
        .pinnedKey = pass.pinnedKey,
        .log = logFn,
        .bounce = [&] { pass.bounce(pass.target, logFn); },
        // On the pass's clock, like every other time of the pass.
        .sleep = [clock = pass.clock](std::chrono::milliseconds d) {
          (void)Context::background(*clock).sleep(d);
        },
    });
  } else {
    log("skipping update-apply: guardian-work dir could not be locked to SYSTEM/Admins");
  }
  log("run complete");
  return 0;
}

}  // namespace ostrel::guardian

// The executable's entry: the player, or with --guardian the privileged pass.
#include <cstdio>
#include <thread>

#include "app/cli.hpp"
#include "platform/identity.hpp"
#include "app/single_instance.hpp"
#include "app/stop_request.hpp"
#include "base/build_info.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "guardian/guardian.hpp"
#include "kiosk/input.hpp"
#include "kiosk/shell.hpp"
#include "config/log_capture.hpp"
#include "platform/respawn.hpp"
#include "platform/system.hpp"
#include "player/player.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

using namespace ostrel;

namespace {

int finish(int status) {
  flushLogCapture();
  stopRequestsDone();
  return status;
}

void printStderr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Stop requests are taken by one task that waits for them; this comes
  // before any thread is started.
  prepareStopRequests();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Scripts and package tools ask for the version and wait for the answer:
  // it comes before anything of the player is set up. Whether the command
  // line is valid does not depend on the default configuration path.
  if (CliOutcome quick = parseCommandLine(args, {}); quick.kind == CliOutcome::Run && quick.options.version) {
    printLine(fmt::format("Ostrel Player v{}", ostrel::buildVersion()));
    stopRequestsDone();
    return 0;
  }
  platform::setCommandLine(argc, argv);
  // Remembered now, before an update can move the running file aside.
  (void)platform::executablePath();
  platform::tuneAllocator();

  initLogCapture();

  const std::string defaultConfig = defaultConfigPath();
  std::string program = argc > 0 ? argv[0] : "ostrel-player";
  CliOutcome cli = parseCommandLine(args, defaultConfig);
  if (cli.kind == CliOutcome::Help) {
    printStderr(usageText(program, defaultConfig));
    return finish(0);
  }
  if (cli.kind == CliOutcome::Error) {
    printStderr(cli.error + "\n" + usageText(program, defaultConfig));
    return finish(2);
  }
  CliOptions& opt = cli.options;

  if (opt.guardian) return finish(guardian::guardianMain(guardian::systemGuardianPass()));

  bool explicitPath = !platform::getEnv("OSTREL_PLAYER_CONFIG").empty() || opt.configGiven;
  std::string identityPath = explicitPath ? opt.config : platformDefaults().ConfigPath;

  auto loaded = loadLayeredConfig(opt.config, identityPath);
  if (!loaded) {
    say("config error: {}", loaded.error().message());
    return finish(1);
  }
  Config cfg = std::move(*loaded);
  if (cfg.deviceId.empty()) cfg.deviceId = detectDeviceId();
  if (cfg.deviceName.empty()) cfg.deviceName = detectDeviceName();

  std::string code = trimSpace(opt.installCode);
  if (code.empty()) code = trimSpace(platform::getEnv("ZARNITH_INSTALL_CODE"));
  if (!code.empty()) {
    cfg.installationCode = toUpper(code);
    cfg.pairingCode.clear();
    cfg.pairingExpiresAt.clear();
    cfg.pairingSecret.clear();
  }

  if (auto r = saveConfig(identityPath, cfg); !r) {
    say("config save error: {}", r.error().message());
    return finish(1);
  }
  say("Ostrel Player v{}", ostrel::buildVersion());
  say("Device ID: {}", cfg.deviceId);
  if (std::string line = updateKeyStartLine(!updatePublicKeyHex().empty(), unsignedUpdatesSwitch()); !line.empty())
    say("{}", line);

  // The key that tells this account's players from anything else on the
  // port, kept in the private cache folder.
  SingleInstanceOptions instance = singleInstanceOptionsFromEnv();
  if (auto key = loadInstanceKey(cfg.cacheDir)) instance.key = std::move(*key);
  else say("single-instance guard: {}", key.error().message());
  auto guard = acquireSingleInstance(instance);
  if (!guard) {
    say("{}", guard.error().message());
    return finish(0);
  }

  // What the first picture does not need goes on beside the player's start:
  // the automatic start's entry, and the screen saver and power settings
  // (which wait on other programs).
  SerialWorker beside;
  beside.post([] { platform::ensureAutoStart(); });
  platform::keepAwake(beside);

  Context root = Context::background();
  // The kiosk shell, its maintenance chords and the session monitor, once
  // this is the one player of the machine. The chords and the session
  // monitor talk to the X server and the system bus, which the browser's
  // launch need not wait for: they start as soon as it is under way.
  kiosk::KioskShell kioskShell(platform::dataFolder(), kiosk::systemShellOps());
  kioskShell.startKioskShellControl(root);
  KioskControl* control = nullptr;
  std::unique_ptr<kiosk::InputLoop> hotkeys, sessionMonitor;
  auto startInputLoops = [&control, &hotkeys, &sessionMonitor] {
    if (hotkeys || sessionMonitor) return;
    hotkeys = kiosk::startKioskHotkeys([control] { control->pause(); }, [control] { control->resume(); });
    sessionMonitor = kiosk::startSessionMonitor([control] { control->resume(); });
  };
  auto player = Player::NewPlayer(std::move(cfg), identityPath,
                                  PlayerOptions{.kioskShell = &kioskShell, .kioskUp = startInputLoops});
  control = &player->kiosk();
  (*guard)->setResume([control] { control->resume(); });

  watchStopRequests([root] {
    say("shutdown requested");
    root.cancel();
  });

  auto result = player->Run(root);
  // Nothing may call into the Player once it is gone.
  (*guard)->stop();
  hotkeys.reset();
  sessionMonitor.reset();
  // A run that ended at once still leaves its autostart entry and settings.
  beside.drain();
  // Only the shutdown's own cancellation is a clean stop; a time limit or a
  // cancellation from anywhere else is a failure to report.
  if (!result && !(root.done() && isCancellation(result.error()))) {
    say("player stopped: {}", result.error().message());
    // Time for that line to go out before the process ends. The root has
    // ended already (or may at any moment), so the wait has its own context.
    (void)Context::background(root.clock()).sleep(std::chrono::seconds(2));
    return finish(1);
  }
  root.cancel();
  return finish(0);
}

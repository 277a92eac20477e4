#include "platform/respawn.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/context.hpp"
#include "base/log.hpp"
#include "platform/system.hpp"

namespace ostrel::platform {

namespace {

std::mutex argsMu;
std::vector<std::string> savedArgs;
std::atomic<bool> pending{false};

}  // namespace

void setCommandLine(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv of Windows is in the ANSI code page and loses what it
  // cannot spell; the wide command line keeps every character.
  (void)argc;
  (void)argv;
  std::vector<std::string> args = wideArguments();
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  std::lock_guard lk(argsMu);
  savedArgs = std::move(args);
}

std::vector<std::string> commandLineArguments() {
  std::lock_guard lk(argsMu);
  return savedArgs;
}

void respawnWith(const RespawnSteps& steps) {
  const std::string exe = steps.exePath();
  if (exe.empty()) {
    say("respawn: cannot resolve own executable ({}); staying alive", "no path for the running executable");
    return;
  }
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = steps.start();
    if (r) {
      steps.exit();
      return;
    }
    say("respawn: start attempt {}/{} failed: {}", attempt, kAttempts, r.error().message());
    if (attempt == 1) steps.sleep(std::chrono::seconds(2));
    else if (attempt == 2) steps.sleep(std::chrono::seconds(10));
  }
  pending.store(true);
  say("respawn: relaunch failed after retries; staying alive, will retry on the next update tick");
}

void respawnDetached(std::function<void()> beforeExit) {
  const std::string exe = executablePath();
  respawnWith(RespawnSteps{
      .exePath = [&] { return exe; },
      .start = [&] { return spawnDetached(exe, commandLineArguments()); },
      .exit =
          [&] {
            if (beforeExit) beforeExit();
            std::_Exit(0);
          },
      .sleep = [](std::chrono::milliseconds d) { (void)Context::background().sleep(d); },
  });
}

bool relaunchPending() { return pending.load(); }
void clearRelaunchPending() { pending.store(false); }

}  // namespace ostrel::platform

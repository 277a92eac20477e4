#include <system_error>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/file_url.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_text_windows.hpp"
#include "render/renderer.hpp"

namespace ostrel {

namespace {

// Left in the profile by a browser that crashed; they block the next start.
constexpr const char* kSingletonFiles[] = {"SingletonLock", "SingletonCookie", "SingletonSocket"};

Error lookupError(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return Error("exec: " + quote(name) + ": no such file or executable");
  return Error("exec: " + quote(name) + ": executable file not found in $PATH");
}

// The switches whose value is a comma-separated list of feature names.
constexpr std::string_view kFeatureSwitches[] = {"--disable-features=", "--enable-features="};

// Appends the names of list (comma-separated) to those of into, each once.
void mergeNames(std::string& into, std::string_view list) {
  auto has = [&](std::string_view name) {
    for (std::string_view rest = into; !rest.empty();) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == name) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (name.empty() || has(name)) continue;
    if (!into.empty()) into += ',';
    into += name;
  }
}

}  // namespace

std::vector<std::string> withExtraArgs(std::vector<std::string> fixed, const std::vector<std::string>& extra) {
  for (const auto& arg : extra) {
    bool merged = false;
    for (std::string_view prefix : kFeatureSwitches) {
      if (!arg.starts_with(prefix)) continue;
      for (auto& have : fixed) {
        if (!have.starts_with(prefix)) continue;
        std::string names = have.substr(prefix.size());
        mergeNames(names, std::string_view(arg).substr(prefix.size()));
        have = std::string(prefix) + names;
        merged = true;
        break;
      }
    }
    if (!merged) fixed.push_back(arg);
  }
  return fixed;
}

ChromiumRenderer::ChromiumRenderer(std::string path, std::string profileDir, std::shared_ptr<KioskHost> host)
    : Path(std::move(path)), ProfileDir(std::move(profileDir)), host_(std::move(host)) {
  if (!host_) host_ = systemKioskHost();
}

ChromiumRenderer::~ChromiumRenderer() { ahead_.join(); }

Result<std::string> ChromiumRenderer::prepare() {
  if (Path.empty()) return fail("chromium path not configured");
  std::string exe = lookPath(Path);
  if (exe.empty()) return fail(Error::wrap("chromium not found", lookupError(Path)));
  if (auto r = makeDirs(ProfileDir); !r) return fail(r.error());
  return exe;
}

Result<void> ChromiumRenderer::EnsureRunning(const std::string& htmlPath) {
  std::lock_guard op(operation_);
  const Ahead ahead = takeAhead();
  auto exe = prepare();
  if (!exe) return fail(exe.error());
  const std::string address = fileUrl(htmlPath);

  // Collect a browser that ended, so that it does not linger as a zombie.
  // Our own child still running counts as alive even when the process list
  // misses it: a wrapper script exec'ing the real browser has no command line
  // for a moment, and a restart then would blank the screen for nothing.
  const bool ownRunning = cmd && cmd->running();
  if (address == url && (ownRunning || host_->alive(ProfileDir, Path))) {
    // A browser started before the screen's size could be told (a display
    // not up yet at boot, a server too busy to answer) or for another
    // screen (a monitor swapped) leaves part of the screen black; it is
    // started again once the size is known. A failed query says nothing new.
    auto screen = ahead.screen ? *ahead.screen : host_->screenSize();
    if (!screen || screen == startedFor) return {};
    say("kiosk: screen is now {}x{}; restarting the browser to fill it", screen->first, screen->second);
    return restartLocked(*exe, address, screen, ahead.swept);
  }
  // The screen's size hardly ever changes: when it cannot be told just now,
  // the size the last browser was started for stands in for it.
  auto screen = ahead.screen ? *ahead.screen : host_->screenSize();
  return restartLocked(*exe, address, screen ? screen : startedFor, ahead.swept);
}

Result<void> ChromiumRenderer::Restart(std::string_view why) {
  std::lock_guard op(operation_);
  const Ahead ahead = takeAhead();
  auto exe = prepare();
  if (!exe) return fail(exe.error());
  if (url.empty()) return fail("kiosk restart: no browser to restart (not started, or stopped on purpose)");
  say("kiosk: restarting the browser: {}", why);
  auto screen = ahead.screen ? *ahead.screen : host_->screenSize();
  return restartLocked(*exe, url, screen ? screen : startedFor, ahead.swept);
}

Result<void> ChromiumRenderer::restartLocked(const std::string& exe, const std::string& address,
                                             std::optional<std::pair<int, int>> screen, std::optional<bool> swept) {
  const bool mayLinger = stopLocked(swept);
  // Not under lock: the watchdog and the status readers go on meanwhile.
  const Context waits = Context::background();
  for (int i = 0; mayLinger && i < vanishChecks; ++i) {
    if (!host_->alive(ProfileDir, Path)) break;
    (void)waits.sleep(vanishInterval);
  }
  for (const char* name : kSingletonFiles) {
    std::error_code ec;
    fs::remove(fs::path(ProfileDir) / name, ec);
  }

  auto args = withExtraArgs(kioskArgs(ProfileDir, address), host_->extraArgs(screen));
  auto started = host_->start(exe, args);
  if (!started) return fail(started.error());
  std::lock_guard lk(lock);
  cmd = std::move(*started);
  url = address;
  startedFor = screen;
  return {};
}

bool ChromiumRenderer::stopLocked(std::optional<bool> swept) {
  // A sweep made just before, with no browser of ours about since, has left
  // nothing to find: the process list is not read twice in a row.
  bool found = swept && !cmd ? *swept : host_->killStale(ProfileDir, Path);
  // Our own browser's helpers go with it, and its exit status is collected.
  if (cmd) {
    cmd->terminate(stopGrace);
    found = true;
  }
  return found;
}

ChromiumRenderer::Ahead ChromiumRenderer::takeAhead() {
  Ahead ahead{.swept = std::exchange(swept_, std::nullopt)};
  if (std::exchange(aheadAsked_, false)) {
    ahead_.join();
    ahead.screen = aheadScreen_;
  }
  return ahead;
}

void ChromiumRenderer::lookAhead() {
  std::lock_guard op(operation_);
  if (aheadAsked_) return;
  aheadAsked_ = ahead_.spawn([this] { aheadScreen_ = host_->screenSize(); });
}

void ChromiumRenderer::Stop() {
  std::lock_guard op(operation_);
  (void)stopLocked(takeAhead().swept);
  std::lock_guard lk(lock);
  cmd.reset();
  url.clear();
}

void ChromiumRenderer::killStale() {
  if (ProfileDir.empty()) return;
  std::lock_guard op(operation_);
  swept_ = host_->killStale(ProfileDir, Path);
}

std::string ChromiumRenderer::currentUrl() const {
  std::lock_guard lk(lock);
  return url;
}

long ChromiumRenderer::browserPid() const {
  std::lock_guard lk(lock);
  return cmd ? cmd->pid() : 0;
}

Result<void> ChromiumRenderer::Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) {
  if (auto r = EnsureRunning(htmlPath); !r) return r;
  if (duration <= std::chrono::seconds(0)) {
    ctx.wait();
    return fail(ctx.err().value_or(cancelledError()));
  }
  return ctx.sleep(boundedShowing(duration));
}

}  // namespace ostrel

#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/file_url.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_windows_text.hpp"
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

}  // namespace

ChromiumRenderer::ChromiumRenderer(std::string path, std::string profileDir, std::shared_ptr<KioskHost> host)
    : Path(std::move(path)), ProfileDir(std::move(profileDir)), host_(std::move(host)) {
  if (!host_) host_ = systemKioskHost();
}

ChromiumRenderer::~ChromiumRenderer() = default;

Result<void> ChromiumRenderer::EnsureRunning(const std::string& htmlPath) {
  if (Path.empty()) return fail("chromium path not configured");
  std::string exe = lookPath(Path);
  if (exe.empty()) return fail(Error::wrap("chromium not found", lookupError(Path)));
  if (auto r = makeDirs(ProfileDir); !r) return r;
  const std::string address = fileUrl(htmlPath);

  std::lock_guard lk(lock);
  // Collect a browser that ended, so that it does not linger as a zombie.
  // Our own child still running counts as alive even when the process list
  // misses it: a wrapper script exec'ing the real browser has no command line
  // for a moment, and a restart then would blank the screen for nothing.
  const bool ownRunning = cmd && cmd->running();
  if (address == url && (ownRunning || host_->alive(ProfileDir, Path))) return {};

  stopLocked();
  for (int i = 0; i < vanishChecks; ++i) {
    if (!host_->alive(ProfileDir, Path)) break;
    std::this_thread::sleep_for(vanishInterval);
  }
  for (const char* name : kSingletonFiles) {
    std::error_code ec;
    fs::remove(fs::path(ProfileDir) / name, ec);
  }

  auto args = kioskArgs(ProfileDir, address);
  for (auto& extra : host_->extraArgs()) args.push_back(std::move(extra));
  auto started = host_->start(exe, args);
  if (!started) return fail(started.error());
  cmd = std::move(*started);
  url = address;
  return {};
}

void ChromiumRenderer::stopLocked() {
  host_->killStale(ProfileDir, Path);
  // Our own browser's helpers go with it, and its exit status is collected.
  if (cmd) cmd->terminate(stopGrace);
}

void ChromiumRenderer::Stop() {
  std::lock_guard lk(lock);
  stopLocked();
  cmd.reset();
  url.clear();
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

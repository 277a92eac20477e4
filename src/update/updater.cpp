#include "update/updater.hpp"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "api/api_error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/log_capture.hpp"
#include "platform/respawn.hpp"
#include "platform/system.hpp"
#include "update/versions.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr Duration kMaxPeriod = std::chrono::minutes(10);
constexpr const char* kWatchdogAlert =
    "auto-update: WATCHDOG ALERT - the OstrelGuardian SYSTEM task is MISSING; this box can no longer self-update "
    "or self-heal kiosk autologon and will revert to the overnight-death failure. A super-admin must "
    "reinstall/repair it. (reported to health)";

// A whole positive number up to max from the environment, none otherwise.
std::optional<uint64_t> positiveEnv(const char* name, uint64_t max) {
  std::string s = platform::getEnv(name);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n == 0 || n > max) return std::nullopt;
  return n;
}

}  // namespace

bool unsignedUpdatesSwitch() { return platform::getEnv(kUnsignedUpdatesSwitch) == "1"; }

std::string updateKeyStartLine(bool keyPinned, bool unsignedAllowed) {
  if (keyPinned) return {};
  if (unsignedAllowed)
    return fmt::format("update: no update key is built in and {}=1: this development build accepts unsigned "
                       "updates",
                       kUnsignedUpdatesSwitch);
  return fmt::format("update: no update key is built in; this player installs no updates ({}=1 lets a "
                     "development build accept unsigned ones)",
                     kUnsignedUpdatesSwitch);
}

UpdaterOptions systemUpdaterOptions() {
  UpdaterOptions o;
  o.executablePath = [] { return platform::executablePath(); };
  o.stagingDir = fs::path(platform::dataFolder()) / "staging";
  o.guardianTaskExists = [] { return platform::guardianTaskExists(); };
  o.relaunch = [] { platform::respawnDetached([] { flushLogCapture(); }); };
  o.relaunchPending = [] { return platform::relaunchPending(); };
  o.unsignedAllowed = unsignedUpdatesSwitch();
  // For end-to-end tests, which cannot wait ten minutes for a check nor
  // stream half a gigabyte to see a download refused.
  if (auto n = positiveEnv("OSTREL_TEST_UPDATE_CHECK_SECONDS", 3600)) o.checkEvery = std::chrono::seconds(*n);
  if (auto n = positiveEnv("OSTREL_TEST_UPDATE_MAX_BYTES", kMaxDownloadBytes)) o.download.maxBytes = *n;
  return o;
}

Updater::Updater(UpdaterDeps deps, UpdaterOptions options) : d_(std::move(deps)), o_(std::move(options)) {}

Duration Updater::firstDelay() const {
  if (o_.checkEvery > Duration::zero()) return o_.checkEvery;
  return std::chrono::seconds(60 + hashMod(d_.config.snapshot().deviceId, 90));
}

Duration Updater::period() const {
  if (o_.checkEvery > Duration::zero()) return o_.checkEvery;
  const int64_t hours = d_.config.snapshot().updateIntervalHours;
  if (hours <= 0) return kMaxPeriod;
  return std::min<Duration>(std::chrono::hours(hours), kMaxPeriod);
}

std::unique_ptr<Service> Updater::service() {
  return makeService("auto-update", [this](const Context& ctx) { run(ctx); });
}

void Updater::run(const Context& ctx) {
  const Duration first = firstDelay();
  const Duration every = period();
  say("auto-update: checking every {} (first check in {})", formatDuration(every), formatDuration(first));
  // The tick says its own errors; an exception that escapes is one line,
  // and the check comes again at its next time.
  runPeriodic(ctx, "auto-update", every, [this] { tick(); }, first);
}

void Updater::tick() {
  checkGuardianWatchdog();
  if (o_.relaunchPending && o_.relaunchPending()) {
    say("auto-update: retrying relaunch of the already-applied build");
    if (o_.relaunch) o_.relaunch();
    return;
  }
  auto token = d_.usableToken ? d_.usableToken() : std::nullopt;
  if (!token) return;
  if (checkAndApplyUpdate(*token, o_.platform)) {
    say("auto-update: new build installed, relaunching");
    if (o_.relaunch) o_.relaunch();
  }
}

void Updater::forgetReachedStagedVersion() {
  const Config c = d_.config.snapshot();
  if (c.lastStagedVersion.empty() || compareVersions(o_.version, c.lastStagedVersion) < 0) return;
  // The guardian installed it (or something newer came): nothing waits any more.
  d_.config.update([](Config& cfg) {
    cfg.lastStagedVersion.clear();
    cfg.lastStagedSha.clear();
  });
  if (auto s = d_.config.save(); !s) say("auto-update: config save error: {}", s.error().message());
}

bool Updater::checkAndApplyUpdate(const std::string& token, const std::string& target) {
  std::lock_guard lock(updateMu_);
  forgetReachedStagedVersion();
  auto m = d_.client.GetUpdateManifest(token, target, o_.version);
  if (!m) {
    // A service without updates answers 404 or 405: nothing to say.
    if (const auto* api = m.error().find<ApiError>(); api && (api->Status == 404 || api->Status == 405))
      return false;
    say("auto-update: manifest check failed: {}", m.error().message());
    return false;
  }
  if (!m->updateAvailable) return false;
  if (m->version.empty() || m->url.empty() || m->sha256.empty()) {
    say("auto-update: manifest check failed: the offered update lacks its version, address or checksum");
    return false;
  }
  const std::string& offered = m->version;
  // A manifest that names its platform must name this one; the build's own
  // header is checked again after the download whatever the manifest says.
  if (!m->platform.empty() && m->platform != target) {
    say("auto-update: {} is offered for {}, not this {} player; refusing", offered, m->platform, target);
    return false;
  }
  const Config c = d_.config.snapshot();
  if (offered == c.lastAppliedVersion && m->sha256 == c.lastAppliedSha) {
    say("auto-update: {} already applied but still offered - skipping (version/build mismatch?)", offered);
    return false;
  }
  // An older build, even one signed long ago, must not come back: it would
  // bring its old faults with it.
  if (compareVersions(offered, o_.version) <= 0) {
    say("auto-update: {} offered but not newer than the running {}; refusing (anti-downgrade)", offered,
        o_.version);
    return false;
  }
  // Not again this run: the name it was offered under, what its signed bytes
  // said it is, or the same bytes under another name.
  if (offered == failedOfferedVersion_ || offered == failedUpdateVersion_ ||
      (!failedUpdateSha_.empty() && equalsFold(m->sha256, failedUpdateSha_))) {
    say("auto-update: skipping {} - it failed to apply earlier this run", offered);
    return false;
  }
  // The staged version is the one inside the staged bytes, so a manifest
  // that misnames a build cannot hold back a later one; the same bytes under
  // any name are the build already staged.
  const bool sameVersionNewBytes = offered == c.lastStagedVersion && m->sha256 != c.lastStagedSha;
  const bool notNewerThanStaged =
      !c.lastStagedVersion.empty() && compareVersions(offered, c.lastStagedVersion) <= 0;
  const bool sameBytesAsStaged = !c.lastStagedSha.empty() && equalsFold(m->sha256, c.lastStagedSha);
  if ((notNewerThanStaged && !sameVersionNewBytes) || sameBytesAsStaged) {
    say("auto-update: {} already staged for the guardian; not re-staging (a newer build will retry)", offered);
    return false;
  }
  say("auto-update: {} available (current {})", offered, o_.version);
  const std::string exe = o_.executablePath ? o_.executablePath() : std::string();
  InstallReport report;
  InstallOptions install{.runningVersion = o_.version,
                         .platform = o_.buildPlatform,
                         .unsignedAllowed = o_.unsignedAllowed,
                         .download = o_.download,
                         .report = &report};
  if (o_.keyHex) install.keyHex = *o_.keyHex;
  auto r = applyUpdate(exe, o_.stagingDir, m->url, m->sha256, m->signature, offered, install);
  // What the build really is, once its signature held; the offer's name
  // before that.
  const std::string actual = report.verifiedVersion.empty() ? offered : report.verifiedVersion;
  if (r) {
    d_.config.update([&](Config& cfg) {
      cfg.lastAppliedVersion = offered;
      cfg.lastAppliedSha = m->sha256;
    });
    if (auto s = d_.config.save(); !s) say("auto-update: config save error: {}", s.error().message());
    return true;
  }
  if (isStagedForGuardian(r.error())) {
    say("auto-update: {} staged for the guardian (this account cannot write the install dir)", offered);
    d_.config.update([&](Config& cfg) {
      cfg.lastStagedVersion = actual;
      cfg.lastStagedSha = toLower(m->sha256);
    });
    if (auto s = d_.config.save(); !s) say("auto-update: config save error: {}", s.error().message());
    return false;
  }
  say("auto-update: failed to apply {}: {}", offered, r.error().message());
  failedUpdateVersion_ = actual;
  failedOfferedVersion_ = offered;
  // Bytes whose signature held failed for what they are, and would again
  // under any name; bytes refused for what the offer said of them (its hash,
  // its signature) or lost on the way may still come right.
  failedUpdateSha_ = report.verifiedVersion.empty() ? std::string() : m->sha256;
  return false;
}

UpdateCommandOutcome Updater::runUpdateCommand(const std::string& token, const ProgressReport& progress) {
  UpdateCommandOutcome out;
  const std::string& platform = o_.platform;
  if (progress)
    progress(Json{{"progress", 10},
                  {"stage", "Checking for a newer signed release"},
                  {"currentVersion", o_.version},
                  {"platform", platform}});
  auto m = d_.client.GetUpdateManifest(token, platform, o_.version);
  if (!m) {
    out.error = "update check failed: " + m.error().message();
    return out;
  }
  if (!m->updateAvailable) {
    out.result = Json{{"progress", 100},
                      {"stage", "Player is already up to date"},
                      {"currentVersion", o_.version},
                      {"latestVersion", m->latestVersion},
                      {"updated", false}};
    return out;
  }
  const std::string offered = m->version;
  if (progress)
    progress(Json{{"progress", 35},
                  {"stage", "Downloading, verifying and installing the signed update"},
                  {"currentVersion", o_.version},
                  {"latestVersion", offered},
                  {"platform", platform}});
  if (checkAndApplyUpdate(token, platform)) {
    out.result = Json{{"progress", 100},
                      {"stage", "Update installed; restarting the player"},
                      {"previousVersion", o_.version},
                      {"latestVersion", offered},
                      {"updated", true}};
    out.relaunch = true;
    return out;
  }
  // An offer without a version matches the empty "nothing staged yet". A
  // misnamed build is recorded as what it is: its bytes say it was staged.
  const Config after = d_.config.snapshot();
  if ((!offered.empty() && after.lastStagedVersion == offered) ||
      (!after.lastStagedSha.empty() && equalsFold(after.lastStagedSha, m->sha256))) {
    out.result = Json{{"progress", 85},
                      {"stage", "Update securely staged; the player service is applying it"},
                      {"currentVersion", o_.version},
                      {"latestVersion", offered},
                      {"staged", true}};
    return out;
  }
  out.error = "the signed update could not be installed; fetch the device logs for details";
  return out;
}

bool Updater::guardianTaskMissing() const {
  const std::string exe = o_.executablePath ? o_.executablePath() : std::string();
  if (exe.empty()) return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  if (dirWritable(resolved.parent_path())) return false;
  return !(o_.guardianTaskExists && o_.guardianTaskExists());
}

void Updater::checkGuardianWatchdog() {
  if (guardianTaskMissing()) {
    platform::guardianTaskMissingFlag().store(true);
    say("{}", kWatchdogAlert);
  } else {
    platform::guardianTaskMissingFlag().store(false);
  }
}

void Updater::cleanupOldBinary() const {
  if (o_.executablePath) ostrel::cleanupOldBinary(o_.executablePath());
}

}  // namespace ostrel

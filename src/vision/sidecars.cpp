#include "vision/sidecars.hpp"

#include <charconv>
#include <exception>
#include <filesystem>
#include <set>

#include "api/api_error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"

namespace ostrel::vision {

namespace fs = std::filesystem;

namespace {

// Every 120th period (an hour) asks the download server for a newer build.
constexpr long kUpdateCheckPeriods = 120;
constexpr Duration kFirstRestartDelay = std::chrono::seconds(3);
constexpr Duration kDoublingLimit = std::chrono::seconds(60);
constexpr Duration kStopWait = std::chrono::seconds(8);
constexpr int kDetectorDownloadAttempts = 3;

bool isScriptFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

std::string bundledVenvPython(const std::string& folder) {
#ifdef _WIN32
  fs::path p = fs::path(folder) / "venv" / "Scripts" / "python.exe";
#else
  fs::path p = fs::path(folder) / "venv" / "bin" / "python3";
#endif
  return isScriptFile(p.string()) ? p.string() : std::string();
}

std::optional<DetectorRuntime> visionRuntime(const RuntimePlaces& places) {
  if (!places.nativeDetector.empty()) {
    return DetectorRuntime{.command = places.nativeDetector,
                           .args = {},
                           .workDir = fs::path(places.nativeDetector).parent_path().string()};
  }
  std::string script = places.visionScript;
  if (script.empty()) {
    for (const char* name : {"detect_onnx.py", "detect.py"}) {
      std::string cand = (fs::path(places.exeDir) / "vision" / name).string();
      if (isScriptFile(cand)) {
        script = cand;
        break;
      }
    }
  }
  if (!isScriptFile(script)) return std::nullopt;
  const std::string folder = fs::path(script).parent_path().string();
  std::string python = places.pythonPath;
  if (python.empty()) python = bundledVenvPython(folder);
  if (python.empty() && places.findProgram) {
    for (const char* name : {"python", "python3", "py"}) {
      python = places.findProgram(name);
      if (!python.empty()) break;
    }
  }
  if (python.empty()) return std::nullopt;
  return DetectorRuntime{.command = python, .args = {script}, .workDir = folder};
}

std::string sidecarPortFile(const std::string& cacheDir, const std::string& cameraId) {
  return (fs::path(cacheDir) / ("detector-" + cameraId + ".port")).string();
}

std::vector<std::string> sidecarEnvironment(const std::string& apiUrl, const std::string& token,
                                            const std::string& cameraId, const std::string& source,
                                            const std::string& portFile, bool demographics) {
  std::vector<std::string> env{
      "ZARNITH_API_URL=" + apiUrl,     "ZARNITH_DEVICE_TOKEN=" + token, "ZARNITH_CAMERA_ID=" + cameraId,
      "ZN_CAMERA_SOURCE=" + source,    "ZARNITH_HEADLESS=1",            "ZARNITH_PORTFILE=" + portFile,
  };
  if (demographics) env.emplace_back("ZARNITH_DEMOGRAPHICS=1");
  return env;
}

std::string sourceForLog(const std::string& source) {
  size_t scheme = source.find("://");
  if (scheme == std::string::npos) return source;
  size_t start = scheme + 3;
  size_t end = source.find_first_of("/?#", start);
  std::string_view authority =
      std::string_view(source).substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return source;
  std::string_view info = authority.substr(0, at);
  size_t colon = info.find(':');
  std::string shown = colon == std::string_view::npos ? std::string(info) : std::string(info.substr(0, colon)) + ":***";
  return source.substr(0, start) + shown + source.substr(start + at);
}

std::string detectorDownloadUrl(const std::string& server) {
#ifdef _WIN32
  return trimTrailingSlashes(server) + "/downloads/deps/ostrel-detector-win-amd64.exe";
#else
  return trimTrailingSlashes(server) + "/downloads/deps/ostrel-detector-linux-amd64";
#endif
}

VisionSidecar::VisionSidecar(Context ctx, std::string token, std::string source, std::string portFile)
    : ctx_(std::move(ctx)), token_(std::move(token)), source_(std::move(source)), portFile_(std::move(portFile)) {}

void VisionSidecar::stop() {
  ctx_.cancel();
  {
    const Clock& clock = ctx_.clock();
    std::unique_lock lk(mu_);
    clock.waitUntil(lk, cv_, clock.after(kStopWait), [&] { return done_; });
  }
  removeQuietly(portFile_);
}

void VisionSidecar::markDone() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool VisionSidecar::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

SidecarOptions systemSidecarOptions() {
  SidecarOptions o;
  o.nativeDetector = [] { return platform::detectorBin(); };
  o.detectorDest = platform::detectorDownloadPath();
  std::string exe = platform::executablePath();
  o.exeDir = exe.empty() ? std::string() : fs::path(exe).parent_path().string();
  o.findProgram = [](const std::string& name) { return lookPath(name); };
  o.say = [](const std::string& line) { printLine(line); };
  o.runProcess = [](const Context& ctx, const ChildCommand& child) { return runChild(ctx, child); };
  const std::string period = platform::getEnv(kVisionPeriodSetting);
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(period.data(), period.data() + period.size(), seconds);
  if (!period.empty() && ec == std::errc() && end == period.data() + period.size() && seconds >= 1 && seconds <= 30)
    o.period = std::chrono::seconds(seconds);
  return o;
}

VisionSidecars::VisionSidecars(SidecarDeps deps, SidecarOptions options)
    : d_(std::move(deps)), o_(std::move(options)), life_(Context::background(d_.clock)) {
  if (!o_.runProcess) o_.runProcess = [](const Context& ctx, const ChildCommand& child) { return runChild(ctx, child); };
  // Downloads end with the component, and their retries wait on its clock.
  o_.download.ctx = &life_;
}

VisionSidecars::~VisionSidecars() {
  life_.cancel();
  stopAll();
  provisionTasks_.join();
  restartTasks_.join();
}

void VisionSidecars::say(const std::string& line) const {
  if (o_.say) o_.say(line);
  else printLine(line);
}

std::unique_ptr<Service> VisionSidecars::service() {
  return makeService("vision", [this](const Context& ctx) { visionLoop(ctx); });
}

void VisionSidecars::visionLoop(const Context& ctx) {
  // The first period runs at once: cameras start counting with the player.
  runPeriodic(ctx, "vision", o_.period, [&] { tick(ctx); }, Duration::zero());
  stopAll();
}

std::optional<DetectorRuntime> VisionSidecars::runtime() const {
  const Config c = d_.config.snapshot();
  return visionRuntime(RuntimePlaces{.nativeDetector = o_.nativeDetector ? o_.nativeDetector() : std::string(),
                                     .visionScript = c.visionScript,
                                     .pythonPath = c.pythonPath,
                                     .exeDir = o_.exeDir,
                                     .findProgram = o_.findProgram});
}

void VisionSidecars::tick(const Context& ctx) {
  const long period = periods_++;
  if (period > 0 && period % kUpdateCheckPeriods == 0) kickDetectorProvision();
  auto rt = runtime();
  if (rt) {
    if (!announced_) {
      announced_ = true;
      say("vision: detector ready (" + rt->command + ")");
    }
    reconcileVisionSidecars(ctx, *rt);
    return;
  }
  kickDetectorProvision();
  stopAll();
  d_.published.clear();
}

void VisionSidecars::reconcileVisionSidecars(const Context& ctx, const DetectorRuntime& runtime) {
  auto token = d_.usableToken ? d_.usableToken() : std::nullopt;
  if (!token) return;
  auto cameras = d_.client.GetCameras(*token);
  if (!cameras) {
    if (isAuthError(cameras.error()) && d_.invalidateToken) d_.invalidateToken("camera list auth failed");
    say("vision: camera list error: " + cameras.error().message());
    return;
  }
  std::vector<VisionCamera> list = std::move(*cameras);
  // One detector process per camera: a list far longer than a screen's PC
  // can count would otherwise start a process for every entry.
  const size_t listed = list.size();
  if (listed > kMaxVisionCameras) {
    if (cappedFrom_ != listed)
      say(fmt::format("vision: camera list has {} cameras; counting the first {}", listed, kMaxVisionCameras));
    list.resize(kMaxVisionCameras);
  }
  cappedFrom_ = listed > kMaxVisionCameras ? listed : 0;

  // A camera that cannot be counted is said once, and again only when the
  // reason changes, rather than at every pass.
  std::map<std::string, std::string, std::less<>> skipped;
  auto skip = [&](const std::string& key, const std::string& why) {
    auto before = skipped_.find(key);
    if (before == skipped_.end() || before->second != why) say("vision: camera skipped: " + why);
    skipped.emplace(key, why);
  };
  std::set<std::string, std::less<>> wanted;
  for (const VisionCamera& cam : list) {
    // The id becomes part of the port file's name.
    if (auto ok = checkFileNameId(cam.id); !ok) {
      skip(cam.id, ok.error().message());
      continue;
    }
    // One detector per id: a later entry with the same id would replace the
    // first one at every pass.
    if (wanted.contains(cam.id)) {
      skip("duplicate:" + cam.id, "duplicate id " + quote(cam.id));
      continue;
    }
    std::string source = cam.streamUrl;
    if (source.empty()) {
      auto local = cameraDetectSource(d_.actions, cam.deviceName);
      if (!local) {
        skip(cam.id, quote(cam.id) + " has no source: " + local.error().message());
        continue;
      }
      source = *local;
    }
    if (source.empty()) continue;
    wanted.insert(cam.id);
    auto it = running_.find(cam.id);
    if (it != running_.end() && it->second->token() == *token && it->second->source() == source) continue;
    if (it != running_.end()) {
      it->second->stop();
      running_.erase(it);
    }
    running_[cam.id] = startVisionSidecar(ctx, runtime, cam.demographics, cam.id, source, *token);
  }
  for (auto it = running_.begin(); it != running_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->stop();
    it = running_.erase(it);
  }
  d_.published.set(std::move(wanted));
  skipped_ = std::move(skipped);
}

std::shared_ptr<VisionSidecar> VisionSidecars::startVisionSidecar(const Context& ctx, const DetectorRuntime& runtime,
                                                                  bool demographics, const std::string& cameraId,
                                                                  const std::string& source,
                                                                  const std::string& token) {
  const Config c = d_.config.snapshot();
  const std::string portFile = sidecarPortFile(c.cacheDir, cameraId);
  Context own = ctx.child();
  auto sidecar = std::make_shared<VisionSidecar>(own, token, source, portFile);
  ChildCommand child;
  child.args.push_back(runtime.command);
  child.args.insert(child.args.end(), runtime.args.begin(), runtime.args.end());
  child.extraEnv = sidecarEnvironment(c.apiBaseUrl, token, cameraId, source, portFile, demographics);
  child.workDir = runtime.workDir;
  bool started = restartTasks_.spawn([this, own, child, cameraId, source, sidecar] {
    struct Done {
      VisionSidecar& s;
      ~Done() { s.markDone(); }
    } done{*sidecar};
    restartTask(own, child, cameraId, source);
  });
  if (!started) {
    say("vision: cannot start the detector task for camera " + cameraId);
    sidecar->markDone();
  }
  return sidecar;
}

void VisionSidecars::restartTask(const Context& ctx, const ChildCommand& child, const std::string& cameraId,
                                 const std::string& source) {
  Duration delay = kFirstRestartDelay;
  while (!ctx.done()) {
    say(fmt::format("vision: starting detector for camera {} (source {})", cameraId, sourceForLog(source)));
    auto r = o_.runProcess(ctx, child);
    if (ctx.done()) return;
    // A detector that ends by itself with status 0 still stopped counting.
    std::string why = r ? std::string("exit status 0") : r.error().message();
    say(fmt::format("vision: detector for camera {} exited ({}); restarting in {}", cameraId, why,
                    formatDuration(delay)));
    if (!ctx.sleep(delay)) return;
    if (delay < kDoublingLimit) delay *= 2;
  }
}

void VisionSidecars::stopAll() {
  for (auto& [id, sidecar] : running_) sidecar->stop();
  running_.clear();
}

void VisionSidecars::kickDetectorProvision() {
  {
    std::lock_guard lk(detectorProvMu_);
    if (detectorProvActive_) return;
    detectorProvActive_ = true;
  }
  bool started = provisionTasks_.spawn([this] {
    struct Clear {
      VisionSidecars& s;
      ~Clear() {
        std::lock_guard lk(s.detectorProvMu_);
        s.detectorProvActive_ = false;
      }
    } clear{*this};
    try {
      ensureDetector();
    } catch (const std::exception& e) {
      say(fmt::format("vision: detector provisioning panicked: {}", e.what()));
    } catch (...) {
      say("vision: detector provisioning panicked: unknown error");
    }
  });
  if (!started) {
    std::lock_guard lk(detectorProvMu_);
    detectorProvActive_ = false;
  }
}

bool VisionSidecars::provisioning() const {
  std::lock_guard lk(detectorProvMu_);
  return detectorProvActive_;
}

void VisionSidecars::ensureDetector() {
  const fs::path dest = o_.detectorDest;
  auto hashNow = [&]() -> std::string {
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) return {};
    auto h = fileSha256(dest);
    return h ? *h : std::string();
  };
  const std::string before = hashNow();
  const std::string url = detectorDownloadUrl(d_.downloadServer);
  DeviceActions* actions = &d_.actions;
  for (int attempt = 1; attempt <= kDetectorDownloadAttempts; ++attempt) {
    auto r = downloadVerifiedBinary(url, dest, "vision: downloading people-counting detector (~200MB, one-time)...",
                                    {[actions] { actions->killStaleDetector(); }}, o_.download);
    std::error_code ec;
    if (r && fs::is_regular_file(dest, ec)) {
#ifndef _WIN32
      // Downloads arrive without the execute bit a program needs here.
      fs::permissions(dest, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
#endif
      const std::string after = hashNow();
      if (before.empty()) say("vision: detector installed - on-device counting is ready");
      else if (!after.empty() && after != before) say("vision: detector updated to the latest build");
      return;
    }
    if (r) continue;
    if (life_.done()) return;
    say(fmt::format("vision: detector download attempt {}/{} failed ({})", attempt, kDetectorDownloadAttempts,
                    r.error().message()));
    if (attempt < kDetectorDownloadAttempts && !life_.sleep(std::chrono::seconds(15) * attempt)) return;
  }
  say("vision: detector download failed; live counting stays off (camera capture/preview unaffected)");
}

}  // namespace ostrel::vision

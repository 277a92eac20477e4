#include "vision/ffmpeg_provision.hpp"

#include <filesystem>

#include "base/download_server.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "platform/tools.hpp"
#include "update/download.hpp"

namespace ostrel::vision {

namespace {

constexpr int kDownloadAttempts = 3;
constexpr std::chrono::seconds kAttemptPause{15};

}  // namespace

std::string ffmpegDownloadName() {
#ifdef _WIN32
  return "ffmpeg-win-amd64.exe";
#else
  return "ffmpeg-linux-amd64";
#endif
}

std::string ffmpegDownloadUrl(std::string_view server) {
  return std::string(server) + "/downloads/deps/" + ffmpegDownloadName();
}

Result<void> downloadFfmpeg(const Context& ctx, const std::function<void()>& killStale) {
  DownloadOptions options = defaultDownloadOptions();
  options.ctx = &ctx;
  const std::filesystem::path dest = platform::ffmpegDownloadPath();
  auto r = downloadVerifiedBinary(ffmpegDownloadUrl(downloadServer()), dest, kFfmpegDownloadingMsg,
                                  {killStale}, options);
  if (!r) return r;
#ifndef _WIN32
  // The lookup takes only an executable file.
  std::error_code ec;
  std::filesystem::permissions(dest,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail("make " + dest.string() + " executable: " + ec.message());
#endif
  return {};
}

FfmpegProvisionDeps systemFfmpegProvisionDeps(std::function<void()> killStaleFfmpeg) {
  FfmpegProvisionDeps d;
  d.find = [] { return platform::ffmpegBin(); };
  d.download = [kill = std::move(killStaleFfmpeg)](const Context& ctx) { return downloadFfmpeg(ctx, kill); };
  d.runner = &systemRunner();
  d.wingetFound = [] { return !lookPath("winget").empty(); };
#ifdef _WIN32
  d.wingetFallback = true;
#endif
  return d;
}

FfmpegProvision::FfmpegProvision(FfmpegProvisionDeps deps)
    : d_(std::move(deps)), ctx_(Context::background(d_.clock ? *d_.clock : systemClock())) {}

FfmpegProvision::~FfmpegProvision() {
  ctx_.cancel();
  tasks_.join();
}

void FfmpegProvision::line(const std::string& text) const {
  if (d_.print) d_.print(text);
  else printLine(text);
}

bool FfmpegProvision::active() const {
  std::lock_guard lk(ffmpegProvMu_);
  return ffmpegProvActive_;
}

void FfmpegProvision::kickFfmpegProvision() {
  {
    std::lock_guard lk(ffmpegProvMu_);
    if (ffmpegProvActive_ || !bin().empty()) return;
    ffmpegProvActive_ = true;
  }
  const bool started = tasks_.spawn([this] {
    struct Done {
      FfmpegProvision& self;
      ~Done() {
        std::lock_guard lk(self.ffmpegProvMu_);
        self.ffmpegProvActive_ = false;
      }
    } done{*this};
    try {
      ensureFfmpeg();
    } catch (const std::exception& e) {
      line(fmt::format("camera support: ffmpeg provisioning panicked: {}", e.what()));
    } catch (...) {
      line("camera support: ffmpeg provisioning panicked: unknown fault");
    }
  });
  if (!started) {
    std::lock_guard lk(ffmpegProvMu_);
    ffmpegProvActive_ = false;
  }
}

void FfmpegProvision::ensureFfmpeg() {
  if (!bin().empty()) return;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    Result<void> r = d_.download ? d_.download(ctx_) : fail("no download configured");
    // A player that is shutting down stops here, without a line.
    if (ctx_.done()) return;
    if (r && !bin().empty()) {
      line(kFfmpegReadyMsg);
      return;
    }
    line(fmt::format("camera support: ffmpeg download attempt {}/3 failed ({})", attempt,
                     r ? std::string("<nil>") : r.error().message()));
    if (attempt < kDownloadAttempts) {
      if (!ctx_.sleep(kAttemptPause * attempt)) return;
    }
  }
  if (!d_.wingetFallback) {
    // No package manager to fall back on here.
    line("camera support: ffmpeg download failed after retries");
    return;
  }
  line("camera support: ffmpeg download failed after retries; trying winget...");
  if (!d_.wingetFound || !d_.wingetFound()) {
    line(
        "camera capture needs ffmpeg; auto-download failed and winget isn't available - run install.ps1 or install "
        "ffmpeg manually");
    return;
  }
  line("camera support: installing ffmpeg via winget (one-time)...");
  CommandRunner& runner = d_.runner ? *d_.runner : systemRunner();
  if (auto r = runner.run(wingetFfmpegArgs()); !r) {
    line(fmt::format(
        "camera support: ffmpeg auto-install failed ({}); calibration/snapshots stay disabled until ffmpeg is "
        "installed",
        r.error().message()));
    return;
  }
  if (!bin().empty()) line(kFfmpegReadyMsg);
  else line("camera support: ffmpeg installed but not yet visible; it will be picked up shortly");
}

}  // namespace ostrel::vision

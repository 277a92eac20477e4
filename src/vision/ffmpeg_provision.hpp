#pragma once
// ffmpeg is not shipped with the player: when none is found, the player
// fetches its own copy from the download server in the background (the
// checksum-verified download of tools), and on Windows falls back to the
// package manager. At most one provisioning runs at a time, however often
// it is asked for.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/service.hpp"
#include "platform/command_runner.hpp"

namespace ostrel::vision {

// The file names and lines of the provisioning.
inline constexpr const char* kFfmpegDownloadingMsg = "camera support: downloading ffmpeg (~150MB, one-time)...";
inline constexpr const char* kFfmpegReadyMsg = "camera support: ffmpeg installed - camera capture is ready";

// The name of this system's build of ffmpeg on the download server.
std::string ffmpegDownloadName();
// The download server's address of it (its checksum: the same + ".sha256").
std::string ffmpegDownloadUrl(std::string_view server);

// The package manager's install of ffmpeg.
std::vector<std::string> wingetFfmpegArgs();

// One download attempt from this build's download server into the
// player's own place; killStale runs before the new file goes into place.
Result<void> downloadFfmpeg(const Context& ctx, const std::function<void()>& killStale);

struct FfmpegProvisionDeps {
  // The ffmpeg lookup; "" when there is none.
  std::function<std::string()> find;
  // One download attempt into place; ends early when ctx ends.
  std::function<Result<void>(const Context& ctx)> download;
  // Runs the package manager; unused without the fallback.
  CommandRunner* runner = nullptr;
  // Whether winget is on the search path.
  std::function<bool()> wingetFound;
  // Whether the package manager is tried after the downloads failed (Windows).
  bool wingetFallback = false;
  // The waits between attempts.
  const Clock* clock = &systemClock();
  // Where its lines go; standard output when unset.
  std::function<void(const std::string&)> print;
};

// The real machine's provisioning: the lookup, the download from this
// build's server into the player's own place (stopping camera-reading
// ffmpeg before the new file goes into place), winget on Windows.
FfmpegProvisionDeps systemFfmpegProvisionDeps(std::function<void()> killStaleFfmpeg);

class FfmpegProvision {
public:
  explicit FfmpegProvision(FfmpegProvisionDeps deps);
  // Ends a provisioning still running (its waits and download) and waits
  // for it.
  ~FfmpegProvision();
  FfmpegProvision(const FfmpegProvision&) = delete;
  FfmpegProvision& operator=(const FfmpegProvision&) = delete;

  // A usable ffmpeg, or "".
  std::string bin() const { return d_.find ? d_.find() : std::string(); }
  // Starts the provisioning in the background unless it runs already or
  // ffmpeg is present; returns at once.
  void kickFfmpegProvision();
  // The provisioning itself, blocking.
  void ensureFfmpeg();
  // Whether a provisioning runs now.
  bool active() const;

private:
  void line(const std::string& text) const;

  FfmpegProvisionDeps d_;
  Context ctx_;
  mutable std::mutex ffmpegProvMu_;
  bool ffmpegProvActive_ = false;
  // Last: joined first, while the rest is still there.
  TaskGroup tasks_;
};

}  // namespace ostrel::vision

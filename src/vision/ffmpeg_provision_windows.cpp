// The package manager's install of ffmpeg, the fallback of the provisioning
// on Windows.
#include "vision/ffmpeg_provision.hpp"

namespace ostrel::vision {

std::vector<std::string> wingetFfmpegArgs() {
  return {"winget",
          "install",
          "--id",
          "Gyan.FFmpeg",
          "-e",
          "--silent",
          "--accept-package-agreements",
          "--accept-source-agreements",
          "--disable-interactivity"};
}

}  // namespace ostrel::vision

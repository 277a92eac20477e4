#pragma once
// The server the player downloads the tools it needs from (ffmpeg, the
// detector): a setting of the build (OSTREL_DOWNLOAD_SERVER), compiled into
// one small generated file so that changing it rebuilds that file alone.
#include <string_view>

namespace ostrel {

// "http://host:port" without a trailing slash.
std::string_view downloadServer();

}  // namespace ostrel

#pragma once
// Camera pictures are made small enough for the service before they are
// uploaded: a picture wider than 1600 pixels is halved until it is not, and
// one larger than 700 KiB is re-encoded at falling qualities.
#include <string>
#include <string_view>

namespace ostrel::vision {

// The same bytes, or a smaller JPEG; data that does not decode is returned
// as it came.
std::string shrinkJpegIfNeeded(std::string_view jpeg);

}  // namespace ostrel::vision

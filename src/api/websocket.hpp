#pragma once
// What goes over the service's WebSockets beside the REST client: the
// address of a socket, and the binary frames of a camera's live preview.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

// The socket address of path on the service at apiBaseURL: "https://"
// becomes "wss://" and "http://" becomes "ws://" (any other address keeps
// its scheme), every trailing "/" is dropped and path is appended as it is.
std::string wsURLFromAPI(std::string_view apiBaseURL, std::string_view path);

// The longest camera id a preview frame can carry: its length travels in
// two bytes.
inline constexpr size_t kMaxPreviewCameraId = 65535;

// One preview picture for the service: the length of cameraId in bytes (two
// bytes, most significant first), cameraId's bytes, then the JPEG's bytes to
// the end. A longer id than kMaxPreviewCameraId is an error.
Result<std::string> previewFrame(std::string_view cameraId, std::string_view jpeg);

}  // namespace ostrel

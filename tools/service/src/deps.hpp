#pragma once
// The tools a player fetches for itself (ffmpeg, the detector), served from
// a folder as GET /downloads/deps/<name> and /downloads/deps/<name>.sha256.
#include <filesystem>

#include "base/http_server.hpp"

namespace ostrel::service {

// A file of dir by its plain name; its checksum file is served as it is
// when present, and otherwise made from the file (64 hexadecimal digits,
// two blanks and the name). Names with a separator or "..", and every file
// when dir is empty, are 404.
ServerResponse depsFile(const std::filesystem::path& dir, const ServerRequest& req);

}  // namespace ostrel::service

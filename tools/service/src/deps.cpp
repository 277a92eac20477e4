#include "deps.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "update/download.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/downloads/deps/";

bool safeDepName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

ServerResponse bytesReply(std::string body, const char* type) {
  ServerResponse r;
  r.status = 200;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", type);
  return r;
}

}  // namespace

ServerResponse depsFile(const fs::path& dir, const ServerRequest& req) {
  if (dir.empty() || !startsWith(req.path, kPrefix)) return errorReply(404, "unknown download");
  auto name = pathUnescape(std::string_view(req.path).substr(kPrefix.size()));
  if (!name || !safeDepName(*name)) return errorReply(404, "unknown download");
  std::error_code ec;
  const fs::path path = dir / *name;
  if (fs::is_regular_file(path, ec)) {
    auto bytes = readFile(path);
    if (!bytes) return errorReply(404, "unknown download");
    return bytesReply(std::move(*bytes), endsWith(*name, ".sha256") ? "text/plain; charset=utf-8"
                                                                     : "application/octet-stream");
  }
  // No checksum file beside the tool: made from the tool itself.
  if (endsWith(*name, ".sha256")) {
    const std::string tool = name->substr(0, name->size() - std::string_view(".sha256").size());
    const fs::path toolPath = dir / tool;
    if (!tool.empty() && fs::is_regular_file(toolPath, ec)) {
      auto sum = fileSha256(toolPath);
      if (!sum) return errorReply(500, "checksum: " + sum.error().message());
      return bytesReply(*sum + "  " + tool + "\n", "text/plain; charset=utf-8");
    }
  }
  return errorReply(404, "unknown download");
}

}  // namespace ostrel::service

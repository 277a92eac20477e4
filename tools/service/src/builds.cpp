#include "builds.hpp"

#include <algorithm>
#include <array>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

constexpr std::array<std::string_view, 2> kPlatforms = {"linux-amd64", "windows-amd64"};

bool isPlatform(std::string_view p) { return std::find(kPlatforms.begin(), kPlatforms.end(), p) != kPlatforms.end(); }

// A manifest is a few hundred bytes; anything big is the wrong file.
constexpr uintmax_t kMaxManifestBytes = 64 * 1024;

bool isHex(const Json& j, const char* key, size_t len, bool lowerOnly) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s.size() == len && std::all_of(s.begin(), s.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
         });
}

// What keeps a published manifest from being offered; "" when nothing does.
// The player compares the SHA-256 as given, so it must be lower case.
std::string manifestFault(const Json& m) {
  if (!m.is_object()) return "not a JSON object";
  if (jsonString(m, "version").empty()) return "no \"version\"";
  std::string url = jsonString(m, "url");
  std::string lower = toLower(url);
  if (!startsWith(url, "/") && !startsWith(lower, "http://") && !startsWith(lower, "https://"))
    return "\"url\" must be a path on this service or an http(s) address";
  if (!isHex(m, "sha256", 64, true)) return "\"sha256\" must be 64 lower-case hexadecimal digits";
  if (!isHex(m, "signature", 128, false)) return "\"signature\" must be 128 hexadecimal digits";
  return {};
}

// A file name of the builds folder: one plain name, never a way out of it.
bool safeBuildFileName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

void BuildCatalogue::noteFault(const std::string& platform, const std::string& fault) {
  // A device asks every ten minutes; one line per fault is enough.
  std::lock_guard lk(faultsMu_);
  std::string& last = faults_[platform];
  if (fault == last) return;
  last = fault;
  if (!fault.empty())
    say("builds: {} ignored, no build offered for {}: {}", (dir_ / platform / "manifest.json").string(), platform,
        fault);
}

std::optional<Json> BuildCatalogue::published(const std::string& platform) {
  if (!isPlatform(platform)) return std::nullopt;
  fs::path path = dir_ / platform / "manifest.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    noteFault(platform, "");  // nothing published is no fault
    return std::nullopt;
  }
  std::string fault;
  Json m;
  if (uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxManifestBytes) {
    fault = "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
  } else if (auto text = readFile(path); !text) {
    fault = text.error().message();
  } else {
    m = Json::parse(*text, nullptr, false);
    fault = m.is_discarded() ? "not valid JSON" : manifestFault(m);
  }
  noteFault(platform, fault);
  if (!fault.empty()) return std::nullopt;
  return m;
}

ServerResponse BuildCatalogue::file(const ServerRequest& req) const {
  // Exactly /builds/<platform>/<file>, each part one segment; anything else,
  // escaped separators and dot segments among it, is not a build file.
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/builds/").size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return errorReply(404, "unknown build file");
  auto platform = pathUnescape(rest.substr(0, slash));
  auto name = pathUnescape(rest.substr(slash + 1));
  if (!platform || !name || !isPlatform(*platform) || !safeBuildFileName(*name))
    return errorReply(404, "unknown build file");
  fs::path path = dir_ / *platform / *name;
  // A regular file itself: a link could lead anywhere on the machine.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return errorReply(404, "unknown build file");
  // Builds are tens of megabytes: held in memory for the reply, which is fine
  // at that size.
  auto bytes = readFile(path);
  if (!bytes) return errorReply(404, "unknown build file");
  ServerResponse r;
  r.status = 200;
  r.body = std::move(*bytes);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  return r;
}

Json BuildCatalogue::list(const std::string& base) {
  Json list = Json::array();
  for (std::string_view p : kPlatforms) {
    std::string platform(p);
    auto b = published(platform);
    if (!b) continue;
    auto size = b->find("size");
    list.push_back(Json{{"platform", platform},
                        {"version", jsonString(*b, "version")},
                        {"sha256", jsonString(*b, "sha256")},
                        {"size", size != b->end() && size->is_number_integer() ? *size : Json(nullptr)},
                        {"url", absoluteUrl(jsonString(*b, "url"), base)}});
  }
  return list;
}

}  // namespace ostrel::service

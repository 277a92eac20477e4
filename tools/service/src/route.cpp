#include "route.hpp"

#include "util.hpp"

namespace ostrel::service {

namespace {

std::vector<std::string_view> patternSegments(std::string_view pattern) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < pattern.size();) {
    size_t slash = pattern.find('/', at);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > at) out.push_back(pattern.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

}  // namespace

bool matchSegments(std::string_view pattern, std::span<const std::string> segments, RouteArgs& args) {
  auto want = patternSegments(pattern);
  bool tail = !want.empty() && want.back() == "**";
  if (tail) want.pop_back();
  if (tail ? segments.size() <= want.size() : segments.size() != want.size()) return false;
  RouteArgs taken;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") taken.push_back(segments[i]);
    else if (want[i] != segments[i]) return false;
  }
  args = std::move(taken);
  return true;
}

bool matchPath(std::string_view pattern, std::string_view path, RouteArgs& args) {
  if (pattern.find("{}") == std::string_view::npos && pattern.find("**") == std::string_view::npos) {
    if (path != pattern) return false;
    args.clear();
    return true;
  }
  return matchSegments(pattern, pathParts(path), args);
}

bool matchPrefix(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return path == pattern;
}

bool methodFits(std::string_view methods, std::string_view method) {
  if (methods.empty()) return true;
  for (size_t at = 0; at <= methods.size();) {
    size_t comma = methods.find(',', at);
    if (comma == std::string_view::npos) comma = methods.size();
    if (methods.substr(at, comma - at) == method) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace ostrel::service

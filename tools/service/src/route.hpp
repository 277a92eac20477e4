#pragma once
// Dispatch by table: each area of the service lists its routes as method, path
// pattern and handler, and a short walk over the table finds the one that fits.
//
// A pattern is a path of segments. A literal segment matches itself, "{}" any
// one segment (collected, in order, as the route's arguments), and a final "**"
// one or more further segments.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service {

// The segments a pattern's "{}" took, in order.
using RouteArgs = std::vector<std::string>;

// The pattern against segments already split (and decoded) by the caller.
bool matchSegments(std::string_view pattern, std::span<const std::string> segments, RouteArgs& args);

// The pattern against a raw request path. A pattern without "{}" or "**" names
// one exact path; any other is matched by segment, empty segments ignored, so
// "/a//b/" fits "/a/{}".
bool matchPath(std::string_view pattern, std::string_view path, RouteArgs& args);

// A pattern ending in "*" takes every path that begins with the rest of it;
// any other names one exact path. For the entry table, which hands whole
// areas on by prefix.
bool matchPrefix(std::string_view pattern, std::string_view path);

// methods is one method or several separated by commas ("POST,PUT"); empty
// takes any method.
bool methodFits(std::string_view methods, std::string_view method);

template <class Handler>
struct Route {
  std::string_view methods;
  std::string_view pattern;
  Handler handler;
};

// The first route that takes method and whose pattern fits (per
// fits(pattern, args)), or null. args holds what that route's pattern took.
template <class Handler, class Fits>
const Route<Handler>* findRoute(std::span<const Route<Handler>> routes, std::string_view method, RouteArgs& args,
                                Fits&& fits) {
  for (const auto& r : routes) {
    if (!methodFits(r.methods, method)) continue;
    args.clear();
    if (fits(r.pattern, args)) return &r;
  }
  args.clear();
  return nullptr;
}

// The first route whose pattern fits, whatever its methods; the caller answers
// a method the route does not take. For entry paths, where a path belongs to
// one route whatever the method.
template <class Handler, class Fits>
const Route<Handler>* findPath(std::span<const Route<Handler>> routes, RouteArgs& args, Fits&& fits) {
  for (const auto& r : routes) {
    args.clear();
    if (fits(r.pattern, args)) return &r;
  }
  args.clear();
  return nullptr;
}

// Whether any route takes method.
template <class Handler>
bool anyRouteTakes(std::span<const Route<Handler>> routes, std::string_view method) {
  for (const auto& r : routes)
    if (methodFits(r.methods, method)) return true;
  return false;
}

// Every method the routes name, sorted and separated by ", " (for Allow).
template <class Handler>
std::string methodsOf(std::span<const Route<Handler>> routes) {
  std::vector<std::string_view> names;
  for (const auto& r : routes)
    for (size_t at = 0; at <= r.methods.size();) {
      size_t comma = r.methods.find(',', at);
      if (comma == std::string_view::npos) comma = r.methods.size();
      std::string_view m = r.methods.substr(at, comma - at);
      if (!m.empty()) names.push_back(m);
      at = comma + 1;
    }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (auto m : names) out += (out.empty() ? "" : ", ") + std::string(m);
  return out;
}

}  // namespace ostrel::service

#include <gtest/gtest.h>

#include "route.hpp"

namespace ostrel::service {
namespace {

TEST(RouteTest, SegmentPatternsTakeLiteralsParametersAndTails) {
  struct Case {
    std::string pattern;
    std::vector<std::string> segments;
    bool fits;
    RouteArgs args;
  } cases[] = {
      {"/admin/status", {"admin", "status"}, true, {}},
      {"/admin/status", {"admin", "status", "x"}, false, {}},
      {"/admin/status", {"admin"}, false, {}},
      {"/admin/devices/{}", {"admin", "devices", "a/b c"}, true, {"a/b c"}},
      {"/admin/devices/{}", {"admin", "devices"}, false, {}},
      {"/admin/devices/{}/**", {"admin", "devices", "d1"}, false, {}},
      {"/admin/devices/{}/**", {"admin", "devices", "d1", "x", "y"}, true, {"d1"}},
      {"/p/{}/x/{}", {"p", "1", "x", "2"}, true, {"1", "2"}},
      {"/p/{}/x/{}", {"p", "1", "y", "2"}, false, {}},
  };
  for (const auto& c : cases) {
    RouteArgs args{"left over"};
    bool fits = matchSegments(c.pattern, c.segments, args);
    EXPECT_EQ(fits, c.fits) << c.pattern << " " << c.segments.size();
    if (fits) {
      EXPECT_EQ(args, c.args) << c.pattern;
    }
  }
}

TEST(RouteTest, RawPathsAreExactUnlessThePatternHasParameters) {
  struct Case {
    std::string pattern, path;
    bool fits;
    RouteArgs args;
  } cases[] = {
      {"/player/playlist", "/player/playlist", true, {}},
      {"/player/playlist", "/player/playlist/", false, {}},
      {"/player/playlist", "/player//playlist", false, {}},
      {"/player/layouts/{}", "/player/layouts/w", true, {"w"}},
      {"/player/layouts/{}", "/player//layouts/w/", true, {"w"}},
      {"/player/layouts/{}", "/player/layouts/a%2Fb", true, {"a%2Fb"}},  // decoding is the handler's
      {"/player/layouts/{}", "/player/layouts", false, {}},
  };
  for (const auto& c : cases) {
    RouteArgs args;
    bool fits = matchPath(c.pattern, c.path, args);
    EXPECT_EQ(fits, c.fits) << c.pattern << " " << c.path;
    if (fits) {
      EXPECT_EQ(args, c.args) << c.path;
    }
  }
  for (auto [pattern, path, fits] : {std::tuple{"/admin/*", "/admin/x", true}, {"/admin/*", "/admin/", true},
                                     {"/admin/*", "/admin", false}, {"/admin/*", "/adminx/", false},
                                     {"/healthz", "/healthz", true}, {"/healthz", "/healthz/", false}})
    EXPECT_EQ(matchPrefix(pattern, path), fits) << pattern << " " << path;
}

TEST(RouteTest, TheFirstRouteForTheMethodWins) {
  using R = Route<int>;
  const R routes[] = {
      {"GET", "/a/{}", 1},
      {"GET", "/a/b", 2},
      {"POST,PUT", "/a/b", 3},
      {"", "/any", 4},
  };
  auto find = [&](std::string_view method, std::string_view path, RouteArgs& args) {
    const R* r = findRoute(std::span<const R>(routes), method, args,
                           [&](std::string_view p, RouteArgs& a) { return matchPath(p, path, a); });
    return r ? r->handler : 0;
  };
  struct Case {
    std::string method, path;
    int handler;
    RouteArgs args;
  } cases[] = {
      {"GET", "/a/b", 1, {"b"}}, {"PUT", "/a/b", 3, {}},     {"POST", "/a/b", 3, {}}, {"POST", "/a/c", 0, {}},
      {"DELETE", "/any", 4, {}}, {"DELETE", "/a/b", 0, {}}, {"PO", "/a/b", 0, {}},
  };
  for (const auto& c : cases) {
    RouteArgs args{"left over"};
    EXPECT_EQ(find(c.method, c.path, args), c.handler) << c.method << " " << c.path;
    EXPECT_EQ(args, c.args) << c.method << " " << c.path;
  }

  std::span<const R> some(routes, 3);
  EXPECT_EQ(methodsOf(some), "GET, POST, PUT");
  EXPECT_TRUE(anyRouteTakes(some, "PUT"));
  EXPECT_FALSE(anyRouteTakes(some, "DELETE"));
  EXPECT_TRUE(anyRouteTakes(std::span<const R>(routes), "DELETE"));  // "/any" takes every method
  RouteArgs args;
  const R* owner = findPath(some, args, [](std::string_view p, RouteArgs&) { return p == "/a/b"; });
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->handler, 2);
}

}  // namespace
}  // namespace ostrel::service

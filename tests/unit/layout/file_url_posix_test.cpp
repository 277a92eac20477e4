// File addresses of POSIX paths: "/" roots, and relative paths against the
// working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_url.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

TEST(FileUrl, AbsolutePaths) {
  EXPECT_EQ(fileUrl("/var/cache/a b.png"), "file:///var/cache/a b.png");
  EXPECT_EQ(fileUrl("rel/x.html"), "file://" + (std::filesystem::current_path() / "rel/x.html").string());
  // Bytes that would end the path part of the address are encoded.
  EXPECT_EQ(fileUrl("/m/a#1?.png"), "file:///m/a%231%3F.png");
  EXPECT_EQ(fileUrl("/m/100%.png"), "file:///m/100%25.png");
}

TEST(FileUrl, PathsAreCleanedLexically) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"/var/./cache/./a.png", "file:///var/cache/a.png"},
      {"/var//cache///a.png", "file:///var/cache/a.png"},
      {"//var/cache/a.png", "file:///var/cache/a.png"},
      {"/var/cache/../media/a.png", "file:///var/media/a.png"},
      {"/var/cache/x/y/../../a.png", "file:///var/cache/a.png"},
      {"/var/cache/", "file:///var/cache"},
      {"/var/cache/.", "file:///var/cache"},
      {"/var/cache/..", "file:///var"},
      {"/../../a.png", "file:///a.png"},  // ".." stops at the root
      {"/a/b/../../..", "file:///"},
      {"/", "file:///"},
      {"///", "file:///"},
      {"/m/.../..a/b../.x", "file:///m/.../..a/b../.x"},  // only "." and ".." are special
      {"/m/./a#1/../b?.png", "file:///m/b%3F.png"},
      {"/m/100%/../x.png", "file:///m/x.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileUrl(c.in), c.want) << c.in;
}

TEST(FileUrl, RelativePathsAreCleanedAgainstTheWorkingFolder) {
  namespace fs = std::filesystem;
  testing::TempDir top("fileurl");
  const fs::path before = fs::current_path();
  fs::create_directories(top.path() / "work");
  fs::current_path(top.path() / "work");
  // Back where it was even when a check below fails, before the folder goes.
  struct Restore {
    fs::path to;
    ~Restore() {
      std::error_code ec;
      fs::current_path(to, ec);
    }
  } restore{before};
  // The working folder as the system reports it: the temporary folder may
  // itself be reached through a link.
  const std::string work = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  struct Case { const char* in; std::string want; } cases[] = {
      {"page.html", work + "/page.html"},
      {"./page.html", work + "/page.html"},
      {"a//b/./../page.html", work + "/a/page.html"},
      {"../up.html", parent + "/up.html"},
      {"sub/", work + "/sub"},
      {".", work},
      {"", work},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolutePath(c.in), c.want) << c.in;
    EXPECT_EQ(fileUrl(c.in), "file://" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace ostrel

// File addresses of Windows paths: a path rooted without a drive takes the
// working folder's drive, both slashes separate, a share keeps its two names
// as the root, and relative paths resolve against the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/file_url.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string withSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

TEST(FileUrlWin32, RootedPathsTakeTheWorkingDriveAndBothSlashesSeparate) {
  const std::string drive = fs::current_path().root_name().string();  // "C:", say
  ASSERT_EQ(drive.size(), 2u) << drive;
  struct Case { const char* in; std::string want; } cases[] = {
      {"\\var\\cache\\a b.png", "file:///" + drive + "/var/cache/a b.png"},
      {"/var/./cache//a.png", "file:///" + drive + "/var/cache/a.png"},
      {"\\var/cache\\x/..\\media/a.png", "file:///" + drive + "/var/cache/media/a.png"},
      {"\\..\\..\\a.png", "file:///" + drive + "/a.png"},  // ".." stops at the root
      {"\\m\\a#1?.png", "file:///" + drive + "/m/a%231%3F.png"},
      {"\\m\\100%.png", "file:///" + drive + "/m/100%25.png"},
      {"D:/a\\b/./c\\..\\d.html", "file:///D:/a/b/d.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileUrl(c.in), c.want) << c.in;
  // The path itself with Windows separators throughout.
  EXPECT_EQ(absolutePath("D:/a/b/../c"), "D:\\a\\c");
  EXPECT_EQ(absolutePath("\\var/cache"), drive + "\\var\\cache");
}

TEST(FileUrlWin32, ASharesTwoNamesAreItsRoot) {
  EXPECT_EQ(absolutePath("\\\\server\\share\\a\\..\\..\\x.html"), "\\\\server\\share\\x.html");
  EXPECT_EQ(absolutePath("//server/share/./docs//x.html"), "\\\\server\\share\\docs\\x.html");
  // The address keeps both leading slashes of the share after "file://".
  EXPECT_EQ(fileUrl("\\\\server\\share\\x.html"), "file:////server/share/x.html");
}

TEST(FileUrlWin32, RelativePathsAreCleanedAgainstTheWorkingFolder) {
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
  const std::string work = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  struct Case { const char* in; std::string want; } cases[] = {
      {"page.html", work + "\\page.html"},
      {".\\page.html", work + "\\page.html"},
      {"a\\\\b/./..\\page.html", work + "\\a\\page.html"},
      {"..\\up.html", parent + "\\up.html"},
      {"sub\\", work + "\\sub"},
      {".", work},
      {"", work},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolutePath(c.in), c.want) << c.in;
    EXPECT_EQ(fileUrl(c.in), "file:///" + withSlashes(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace ostrel

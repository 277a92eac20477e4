// The Windows search for a program: the search path alone, never the
// player's folder or the current one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/proc.hpp"

using ostrel::win::searchPath;

namespace {

// A file system of a few files; every path asked about is recorded.
struct Files {
  std::set<std::string> files;
  std::vector<std::string> asked;
  std::function<bool(const std::string&)> fn() {
    return [this](const std::string& p) {
      asked.push_back(p);
      return files.contains(p);
    };
  }
};

}  // namespace

TEST(WindowsSearchPath, OnlyAbsoluteFoldersOfThePathInOrder) {
  // A planted ffmpeg in the current folder and in a relative folder, the
  // real ones in two folders of the path.
  Files fs{{".\\ffmpeg.exe", "ffmpeg.exe", "bin\\ffmpeg.exe", "D:\\Tools\\ffmpeg.EXE", "C:\\Windows\\ffmpeg.exe"}};
  const std::string path = "C:\\Empty;.;bin;;\"D:\\Tools\";C:\\Windows\\";
  EXPECT_EQ(searchPath("ffmpeg", path, "", fs.fn()), "D:\\Tools\\ffmpeg.EXE");
  for (const auto& p : fs.asked) {
    EXPECT_TRUE(p.rfind("C:\\Empty\\", 0) == 0 || p.rfind("D:\\Tools\\", 0) == 0) << p;
  }
  // The first folder that has it wins; the extension list is the caller's.
  Files later{{"C:\\Windows\\ffmpeg.exe", "D:\\Tools\\ffmpeg.bat"}};
  EXPECT_EQ(searchPath("ffmpeg", path, ".EXE", later.fn()), "");
  EXPECT_EQ(searchPath("ffmpeg", path, ".exe", later.fn()), "C:\\Windows\\ffmpeg.exe");
  EXPECT_EQ(searchPath("ffmpeg", path, ".exe;.BAT", later.fn()), "C:\\Windows\\ffmpeg.exe");
  EXPECT_EQ(searchPath("ffmpeg", path, ".BAT;.exe", Files{{"D:\\Tools\\ffmpeg.BAT"}}.fn()), "D:\\Tools\\ffmpeg.BAT");
}

TEST(WindowsSearchPath, NamesWithAnExtensionOrAFolder) {
  Files fs{{"D:\\Tools\\ffmpeg.exe", "E:\\x\\chrome.exe", "\\\\server\\share\\tool.EXE"}};
  EXPECT_EQ(searchPath("ffmpeg.exe", "D:\\Tools", "", fs.fn()), "D:\\Tools\\ffmpeg.exe");
  EXPECT_EQ(searchPath("E:\\x\\chrome.exe", "D:\\Tools", "", fs.fn()), "E:\\x\\chrome.exe");
  EXPECT_EQ(searchPath("E:\\x\\missing.exe", "D:\\Tools", "", fs.fn()), "");
  EXPECT_EQ(searchPath("tool", "\\\\server\\share", "", fs.fn()), "\\\\server\\share\\tool.EXE");
  // A name with its folder but without its extension, as a process start takes it.
  EXPECT_EQ(searchPath("\\\\server\\share\\tool", "D:\\Tools", "", fs.fn()), "\\\\server\\share\\tool.EXE");
  EXPECT_EQ(searchPath("E:\\x\\missing", "D:\\Tools", "", fs.fn()), "");
  Files dotted{{"C:\\ci.1\\tests\\child.EXE"}};
  EXPECT_EQ(searchPath("C:\\ci.1\\tests\\child", "", "", dotted.fn()), "C:\\ci.1\\tests\\child.EXE");
  EXPECT_EQ(searchPath("", "D:\\Tools", "", fs.fn()), "");
  EXPECT_EQ(searchPath("ffmpeg", "", "", fs.fn()), "");
  // A folder that is only drive-relative ("D:Tools") or rooted on the
  // current drive ("\Tools") depends on where the player stands.
  Files relative{{"D:Tools\\ffmpeg.exe", "\\Tools\\ffmpeg.exe"}};
  EXPECT_EQ(searchPath("ffmpeg", "D:Tools;\\Tools", "", relative.fn()), "");
  EXPECT_TRUE(relative.asked.empty());
}

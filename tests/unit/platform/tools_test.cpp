#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tools.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace ostrel::platform;
namespace fs = std::filesystem;

TEST(FfmpegLookup, WindowsCandidatesInOrder) {
  EXPECT_EQ(windowsFfmpegExtraPaths("C:\\ProgramData", "C:", "C:\\Users\\kiosk\\AppData\\Local", "C:\\Program Files"),
            (std::vector<std::string>{
                "C:\\ProgramData\\OstrelPlayer\\bin\\ffmpeg.exe",
                "C:\\Users\\kiosk\\AppData\\Local\\Microsoft\\WinGet\\Links\\ffmpeg.exe",
                "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe",
                "C:\\ProgramData\\ffmpeg\\bin\\ffmpeg.exe",
            }));
  // Unset variables drop their candidates; the download destination is then
  // built from the system drive.
  EXPECT_EQ(windowsFfmpegExtraPaths("", "D:", "", ""),
            (std::vector<std::string>{"D:\\ProgramData\\OstrelPlayer\\bin\\ffmpeg.exe"}));
  EXPECT_EQ(windowsFfmpegDownloadPath("", "C:"), "C:\\ProgramData\\OstrelPlayer\\bin\\ffmpeg.exe");
}

#ifndef _WIN32
namespace {
void makeTool(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  fs::permissions(p, fs::perms::owner_all);
}
}  // namespace

TEST(FfmpegLookup, DownloadedCopyWinsAndFoldersAreSkipped) {
  TempDir dir("ffmpeg");
  const fs::path onPath = dir.path() / "path" / "ffmpeg";
  makeTool(onPath);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() / "path").c_str(), 1);
  const auto candidates = linuxFfmpegExtraPaths((dir.path() / "data").string());
  ASSERT_EQ(candidates, std::vector<std::string>{(dir.path() / "data" / "bin" / "ffmpeg").string()});

  // Nothing downloaded: the search path's.
  EXPECT_EQ(firstUsable(candidates, "ffmpeg"), onPath.string());
  // A folder of that name is not a program.
  fs::create_directories(candidates[0]);
  EXPECT_EQ(firstUsable(candidates, "ffmpeg"), onPath.string());
  fs::remove(candidates[0]);
  // The downloaded copy wins over the search path.
  makeTool(candidates[0]);
  EXPECT_EQ(firstUsable(candidates, "ffmpeg"), candidates[0]);
  // Nothing anywhere: "", unless a last resort exists.
  fs::remove(candidates[0]);
  fs::remove(onPath);
  EXPECT_EQ(firstUsable(candidates, "ffmpeg"), "");
  const fs::path resort = dir.path() / "usr-bin-ffmpeg";
  makeTool(resort);
  EXPECT_EQ(firstUsable(candidates, "ffmpeg", {resort.string()}), resort.string());
  ::setenv("PATH", oldPath.c_str(), 1);
}
#endif

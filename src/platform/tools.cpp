#include "platform/tools.hpp"

#include <filesystem>

#include "base/proc.hpp"
#include "platform/system.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// Windows paths are built with backslashes on any system, so the rule reads
// the same in tests on Linux.
std::string winJoin(std::string base, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += p;
  }
  return base;
}

bool usableFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
#ifndef _WIN32
  return ::access(path.c_str(), X_OK) == 0;
#else
  return true;
#endif
}

}  // namespace

std::string windowsFfmpegDownloadPath(const std::string& programData, const std::string& systemDrive) {
  std::string root = programData.empty() ? winJoin(systemDrive, {"ProgramData"}) : programData;
  return winJoin(root, {"OstrelPlayer", "bin", "ffmpeg.exe"});
}

std::vector<std::string> windowsFfmpegExtraPaths(const std::string& programData, const std::string& systemDrive,
                                                 const std::string& localAppData, const std::string& programFiles) {
  std::vector<std::string> out{windowsFfmpegDownloadPath(programData, systemDrive)};
  if (!localAppData.empty()) out.push_back(winJoin(localAppData, {"Microsoft", "WinGet", "Links", "ffmpeg.exe"}));
  if (!programFiles.empty()) out.push_back(winJoin(programFiles, {"ffmpeg", "bin", "ffmpeg.exe"}));
  if (!programData.empty()) out.push_back(winJoin(programData, {"ffmpeg", "bin", "ffmpeg.exe"}));
  return out;
}

std::vector<std::string> linuxFfmpegExtraPaths(const std::string& dataFolder) {
  return {(fs::path(dataFolder) / "bin" / "ffmpeg").string()};
}

std::string firstUsable(const std::vector<std::string>& candidates, const std::string& name,
                        const std::vector<std::string>& lastResorts) {
  for (const auto& c : candidates) {
    if (usableFile(c)) return c;
  }
  if (std::string p = lookPath(name); !p.empty()) return p;
  for (const auto& c : lastResorts) {
    if (usableFile(c)) return c;
  }
  return {};
}

#ifdef _WIN32
std::string ffmpegDownloadPath() { return windowsFfmpegDownloadPath(getEnv("ProgramData"), getEnv("SystemDrive")); }
std::vector<std::string> ffmpegExtraPaths() {
  return windowsFfmpegExtraPaths(getEnv("ProgramData"), getEnv("SystemDrive"), getEnv("LOCALAPPDATA"),
                                 getEnv("ProgramFiles"));
}
std::string ffmpegBin() { return firstUsable(ffmpegExtraPaths(), "ffmpeg"); }
std::string detectorDownloadPath() { return winJoin(dataFolder(), {"bin", "ostrel-detector.exe"}); }
#else
std::string ffmpegDownloadPath() { return linuxFfmpegExtraPaths(dataFolder()).front(); }
std::vector<std::string> ffmpegExtraPaths() { return linuxFfmpegExtraPaths(dataFolder()); }
// A service manager may start the player with a bare search path; Debian's
// own ffmpeg is then still found.
std::string ffmpegBin() { return firstUsable(ffmpegExtraPaths(), "ffmpeg", {"/usr/bin/ffmpeg"}); }
std::string detectorDownloadPath() { return (fs::path(dataFolder()) / "bin" / "ostrel-detector").string(); }
#endif

std::string detectorBin() {
  std::string p = detectorDownloadPath();
  return usableFile(p) ? p : std::string();
}

}  // namespace ostrel::platform

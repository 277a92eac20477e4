#pragma once
// The outside programs the player uses but does not ship: where ffmpeg and
// the vision detector are found, and where they are downloaded to. Every
// lookup is made afresh, so a program installed while the player runs is
// used at once.
#include <string>
#include <vector>

namespace ostrel::platform {

// Where the player's own copy of ffmpeg goes when it downloads one.
std::string ffmpegDownloadPath();
// Places searched before the search path, in order.
std::vector<std::string> ffmpegExtraPaths();
// A usable ffmpeg: the first candidate that exists and is not a folder,
// else "ffmpeg" on the search path; "" when there is none.
std::string ffmpegBin();

// The native people-counting detector in the data folder, or "".
std::string detectorDownloadPath();
std::string detectorBin();

// The rules behind the lookups, with the environment as arguments, so that
// both systems' rules are pinned by tests on either.
std::string windowsFfmpegDownloadPath(const std::string& programData, const std::string& systemDrive);
std::vector<std::string> windowsFfmpegExtraPaths(const std::string& programData, const std::string& systemDrive,
                                                 const std::string& localAppData, const std::string& programFiles);
std::vector<std::string> linuxFfmpegExtraPaths(const std::string& dataFolder);
// The first of candidates that exists and is not a folder (on Linux also
// executable), else what lookPath finds for name; "".
std::string firstUsable(const std::vector<std::string>& candidates, const std::string& name,
                        const std::vector<std::string>& lastResorts = {});

}  // namespace ostrel::platform

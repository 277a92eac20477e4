#pragma once
// Exact texts of the Windows tools behind the device actions and the health
// report. Pure functions, built on every system, so that tests pin them byte
// for byte; PowerShell scripts are run through win::powershellArgs.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrel::win {

// shutdown /r /t 5: the restart waits long enough for the command's report.
std::vector<std::string> rebootArgs();

// Sets the master volume of the default playback device to level/100 (level
// clamped to 0..100, written with four decimals) through Core Audio.
std::string volumeScript(int level);

// tzutil /s <Windows zone name>
std::vector<std::string> tzutilArgs(const std::string& windowsName);
// IANA zone names the service may send, with the Windows zone of each.
const std::map<std::string, std::string, std::less<>>& ianaToWindowsTZ();

// w32tm /resync
std::vector<std::string> w32tmArgs();

// Broadcasts the monitor-power system command: on (-1) or off (2).
std::string screenPowerScript(bool on);

// One JPEG frame of the whole desktop into path, overwriting it.
std::vector<std::string> screenshotFfmpegArgs(const std::string& ffmpeg, const std::string& path);
// The same without ffmpeg: the virtual screen (every monitor) saved at
// quality 80.
std::string screenshotPowerShellScript(const std::string& path);

// Friendly names of the working cameras, one a line.
std::string cameraQueryScript();
// Stops every ffmpeg left reading a camera through DirectShow.
std::string staleFfmpegScript();
// Stops every process running the detector (script or executable), except
// the PowerShell that runs this.
std::string staleDetectorScript();

// Prints the first video controller's resolution as WIDTHxHEIGHT.
std::string resolutionScript();

// taskkill /T /F /PID <pid>: the process and every process below it.
std::vector<std::string> taskkillArgs(long pid);

}  // namespace ostrel::win

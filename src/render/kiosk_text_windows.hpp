#pragma once
// Exact texts of the kiosk browser's Windows side: its command line and the two
// PowerShell scripts that find and stop the player's own browser. Pure
// functions, built on every system, so that tests pin them byte for byte.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The fixed browser switches, in order: kiosk mode on the shell page, with the
// profile folder that marks the player's own browser processes.
std::vector<std::string> kioskArgs(const std::string& profileDir, const std::string& url);

// The image names that a player browser may have: chrome.exe, msedge.exe,
// chromium.exe, plus the configured executable's own name when it differs.
std::vector<std::string> kioskImageNames(std::string_view browserExe);

// The PowerShell condition that recognises this player's browser processes:
// one of the image names and a command line that contains the profile folder.
std::string kioskMatchClause(const std::string& profileDir, const std::string& browserExe);

// Stops every matching process.
std::string killStaleKioskScript(const std::string& profileDir, const std::string& browserExe);
// Prints YES when a matching process exists.
std::string kioskAliveScript(const std::string& profileDir, const std::string& browserExe);
// The answer of kioskAliveScript.
bool kioskAliveAnswer(std::string_view output);

}  // namespace ostrel

#include "render/kiosk_text_windows.hpp"

#include "base/text.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel {

std::vector<std::string> kioskArgs(const std::string& profileDir, const std::string& url) {
  return {
      "--kiosk",
      "--start-fullscreen",
      "--no-first-run",
      "--no-default-browser-check",
      "--noerrdialogs",
      "--disable-session-crashed-bubble",
      "--disable-infobars",
      "--disable-notifications",
      "--disable-pinch",
      "--overscroll-history-navigation=0",
      "--check-for-update-interval=999999",
      "--disable-translate",
      "--autoplay-policy=no-user-gesture-required",
      // Lets the shell page, opened from a file, read playlist.json beside it.
      "--allow-file-access-from-files",
      "--disable-web-security",
      "--process-per-site",
      "--renderer-process-limit=3",
      "--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter",
      "--user-data-dir=" + profileDir,
      "--app=" + url,
  };
}

namespace {

// The last element of a Windows or slash-separated path; "." for an empty one.
std::string lastElement(std::string_view p) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

}  // namespace

std::vector<std::string> kioskImageNames(std::string_view browserExe) {
  std::vector<std::string> names = {"chrome.exe", "msedge.exe", "chromium.exe"};
  std::string base = toLower(lastElement(browserExe));
  if (base.empty() || base == ".") return names;
  if (!endsWith(base, ".exe")) base += ".exe";
  for (const auto& n : names)
    if (n == base) return names;
  names.push_back(win::psEscape(base));
  return names;
}

std::string kioskMatchClause(const std::string& profileDir, const std::string& browserExe) {
  std::string conds;
  for (const auto& name : kioskImageNames(browserExe)) {
    if (!conds.empty()) conds += " -or ";
    conds += "$_.Name -eq '" + name + "'";
  }
  return "(" + conds + ") -and $_.CommandLine -like '*" + win::psEscape(profileDir) + "*'";
}

std::string killStaleKioskScript(const std::string& profileDir, const std::string& browserExe) {
  return "Get-CimInstance Win32_Process | Where-Object { " + kioskMatchClause(profileDir, browserExe) +
         " } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }";
}

std::string kioskAliveScript(const std::string& profileDir, const std::string& browserExe) {
  return "if (Get-CimInstance Win32_Process | Where-Object { " + kioskMatchClause(profileDir, browserExe) +
         " }) { 'YES' }";
}

bool kioskAliveAnswer(std::string_view output) { return output.find("YES") != std::string_view::npos; }

}  // namespace ostrel

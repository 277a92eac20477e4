// Windows side of the machine facts, automatic start and keep-awake.
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string executablePath() {
  // The path as started, kept for the relaunch after an update has moved
  // the running file aside.
  static const std::string first = [] {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return fs::path(buf).string();
  }();
  return first;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return fs::path(std::wstring(buf, n)).string();
}

std::string machineId() {
  auto out = runCmdOutput(win::machineGuidQueryArgs());
  if (!out) return {};
  return win::parseMachineGuid(*out);
}

std::string dataFolder() { return win::dataFolderFor(getEnv("ProgramData"), getEnv("SystemDrive")); }

std::string findBrowser() {
  return win::chooseBrowser(win::browserCandidates(getEnv("ProgramFiles"), getEnv("ProgramFiles(x86)")),
                            [](const std::string& path) {
                              std::error_code ec;
                              return fs::exists(fs::path(path), ec);
                            });
}

// The Windows heap gives freed memory back by itself.
void tuneAllocator() {}

std::chrono::milliseconds systemUptime() { return std::chrono::milliseconds(GetTickCount64()); }

void keepAwake(SerialWorker&) { SetThreadExecutionState(static_cast<EXECUTION_STATE>(win::kKeepAwakeFlags)); }

namespace {
bool scheduledTaskExists(const std::string& name) {
  return runCmd(win::schtasksQueryArgs(getEnv("SystemRoot"), name)).has_value();
}
}  // namespace

bool guardianTaskExists() { return scheduledTaskExists("OstrelGuardian"); }

void ensureAutoStart() {
  std::string exe = executablePath();
  if (exe.empty()) return;
  if (scheduledTaskExists("OstrelPlayer")) (void)runCmd(win::runEntryDeleteArgs());
  else (void)runCmd(win::runEntryAddArgs(exe));
  std::string lnk = win::startMenuShortcutPath(getEnv("APPDATA"));
  if (lnk.empty()) return;
  std::string dir = fs::path(exe).parent_path().string();
  (void)runCmd(win::powershellArgs(win::startMenuShortcutScript(lnk, exe, dir)));
}

}  // namespace ostrel::platform

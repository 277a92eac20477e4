// The kiosk browser on Windows: processes found and stopped through the
// PowerShell scripts of kiosk_windows_text, the browser started with its
// output on the process's initial standard output.
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/real_stdout.hpp"
#include "platform/windows/commands.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_windows_text.hpp"

namespace ostrel {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument in the quoting that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(slashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

class WinBrowserProcess : public BrowserProcess {
public:
  WinBrowserProcess(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
  ~WinBrowserProcess() override { ::CloseHandle(h_); }
  bool running() override { return ::WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  void terminate(std::chrono::milliseconds grace) override {
    // Windows browsers get no polite request here: the kill script already
    // stopped every process of the profile; this only makes sure of ours.
    if (running()) ::TerminateProcess(h_, 1);
    ::WaitForSingleObject(h_, static_cast<DWORD>(grace.count()));
  }
  long pid() const override { return static_cast<long>(pid_); }

private:
  HANDLE h_;
  DWORD pid_;
};

class WinKioskHost : public KioskHost {
public:
  void killStale(const std::string& profileDir, const std::string& browserExe) override {
    platformKillStaleKiosk(profileDir, browserExe);
  }
  bool alive(const std::string& profileDir, const std::string& browserExe) override {
    return platformKioskAlive(profileDir, browserExe);
  }
  Result<std::unique_ptr<BrowserProcess>> start(const std::string& exe,
                                                const std::vector<std::string>& args) override {
    std::wstring app = widen(exe);
    std::wstring cmd;
    appendQuoted(cmd, app);
    for (const auto& a : args) {
      cmd += L' ';
      appendQuoted(cmd, widen(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // The browser's output goes to the console, not into the captured log.
    si.hStdOutput = reinterpret_cast<HANDLE>(::_get_osfhandle(realStdoutFd()));
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return fail("fork/exec " + exe + ": error " + std::to_string(::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    return std::unique_ptr<BrowserProcess>(std::make_unique<WinBrowserProcess>(pi.hProcess, pi.dwProcessId));
  }
};

}  // namespace

std::unique_ptr<KioskHost> systemKioskHost() { return std::make_unique<WinKioskHost>(); }

void platformKillStaleKiosk(const std::string& profileDir, const std::string& browserExe) {
  if (profileDir.empty()) return;
  (void)runCmd(win::powershellArgs(killStaleKioskScript(profileDir, browserExe)));
}

bool platformKioskAlive(const std::string& profileDir, const std::string& browserExe) {
  if (profileDir.empty()) return false;
  auto out = runCmdOutput(win::powershellArgs(kioskAliveScript(profileDir, browserExe)));
  return out && kioskAliveAnswer(*out);
}

}  // namespace ostrel

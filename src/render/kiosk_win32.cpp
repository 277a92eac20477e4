// The kiosk browser on Windows: processes found and stopped through the
// PowerShell scripts of kiosk_text_windows, the browser started with its
// output on the process's initial standard output.
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/real_stdout.hpp"
#include "base/process_win32.hpp"
#include "platform/commands_windows.hpp"
#include "render/kiosk_host.hpp"
#include "render/kiosk_text_windows.hpp"

namespace ostrel {

namespace {

// Null, INVALID_HANDLE_VALUE and the C runtime's "no console" marker are all
// zero or negative; real handles are positive.
bool usable(HANDLE h) { return reinterpret_cast<intptr_t>(h) > 0; }

// Inheritable copies of the handles one child is given, closed once it has
// been started. The originals stay as they are: the process's own standard
// handles need not be inheritable, and must not become so for everyone.
class InheritedHandles {
public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    for (HANDLE h : copies_) ::CloseHandle(h);
  }

  // The copy to hand to the child, or null when h is no handle (the child
  // then has none there). A handle given twice (standard output and error on
  // the same console) is copied once, so the list names each handle once.
  HANDLE add(HANDLE h) {
    if (!usable(h)) return nullptr;
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i] == h) return copies_[i];
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    sources_.push_back(h);
    copies_.push_back(copy);
    return copy;
  }
  const std::vector<HANDLE>& list() const { return copies_; }

private:
  std::vector<HANDLE> sources_;
  std::vector<HANDLE> copies_;
};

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
  // The script does not say whether it found any.
  bool killStale(const std::string& profileDir, const std::string& browserExe) override {
    platformKillStaleKiosk(profileDir, browserExe);
    return true;
  }
  bool alive(const std::string& profileDir, const std::string& browserExe) override {
    return platformKioskAlive(profileDir, browserExe);
  }
  Result<std::unique_ptr<BrowserProcess>> start(const std::string& exe,
                                                const std::vector<std::string>& args) override {
    std::wstring app = win::widen(exe);
    std::wstring cmd = win::quoteArg(app);
    for (const auto& a : args) {
      cmd += L' ';
      cmd += win::quoteArg(win::widen(a));
    }
    // The browser's output goes to the console, not into the captured log:
    // the standard output the process started with, kept aside by the log
    // capture (below zero when there was none).
    int realFd = realStdoutFd();
    HANDLE realOut = realFd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(realFd)) : nullptr;
    InheritedHandles inherit;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inherit.add(::GetStdHandle(STD_INPUT_HANDLE));
    si.hStdOutput = inherit.add(realOut);
    si.hStdError = inherit.add(::GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi{};
    if (DWORD err = win::createProcessInheriting(app.c_str(), cmd.data(), 0, si, inherit.list(), pi); err != 0) {
      return fail("fork/exec " + exe + ": error " + std::to_string(err));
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
  // Standard output only: PowerShell's error text quotes the failing script
  // line, 'YES' included, and a failed query must count as no process.
  auto out = runCmdOutput(win::powershellArgs(kioskAliveScript(profileDir, browserExe)), std::nullopt, false);
  return out && kioskAliveAnswer(*out);
}

}  // namespace ostrel

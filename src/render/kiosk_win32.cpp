// The kiosk browser on Windows: processes found and stopped through the
// PowerShell scripts of kiosk_windows_text, the browser started with its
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

// CreateProcessW whose child inherits exactly `inherit` and nothing else.
// Without the list the browser would take every inheritable handle the
// process holds at that moment, among them the pipe of a command another
// thread is running, whose reader then never sees the end of its output (and
// the browser lives on long after). Answers 0 or the Win32 error.
DWORD createProcessInheriting(const std::wstring& app, std::wstring& cmd, DWORD flags, const STARTUPINFOW& base,
                              const std::vector<HANDLE>& inherit, PROCESS_INFORMATION& pi) {
  STARTUPINFOEXW si{};
  si.StartupInfo = base;
  si.StartupInfo.cb = sizeof si;
  if (inherit.empty()) {
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &si.StartupInfo, &pi)) {
      return ::GetLastError();
    }
    return 0;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return ERROR_INVALID_PARAMETER;
  auto storage = std::make_unique<std::byte[]>(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return ::GetLastError();
  DWORD err = 0;
  // The list points into `inherit`, which outlives the CreateProcessW call.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(inherit.data()),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    err = ::GetLastError();
  } else {
    si.lpAttributeList = attrs;
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi)) {
      err = ::GetLastError();
    }
  }
  ::DeleteProcThreadAttributeList(attrs);
  return err;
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
    if (DWORD err = createProcessInheriting(app, cmd, 0, si, inherit.list(), pi); err != 0) {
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
  auto out = runCmdOutput(win::powershellArgs(kioskAliveScript(profileDir, browserExe)));
  return out && kioskAliveAnswer(*out);
}

}  // namespace ostrel

// Windows side of running external tools: CreateProcess without a console
// window, standard output and error captured together through one pipe.
#include <windows.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/windows/commands.hpp"

namespace ostrel {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument by the rules the C runtime uses to split a command line.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(slashes, L'\\');
      out += a[i];
    }
  }
  out += L'"';
  return out;
}

std::string lastErrorText(DWORD code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  return n ? trimSpace(std::string(buf, n)) : "error " + std::to_string(code);
}

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  wchar_t buf[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH * 4, buf, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

Result<std::string> runCmdOutput(const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> timeout) {
  if (args.empty()) return fail("invalid command");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return fail("pipe: " + lastErrorText(GetLastError()) + ": ");
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmdline;
  for (const auto& a : args) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += quoteArg(widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, win::kCreateNoWindow, nullptr, nullptr,
                           &si, &pi);
  CloseHandle(wr);
  if (!ok) {
    DWORD e = GetLastError();
    CloseHandle(rd);
    return fail("exec: " + quote(args[0]) + ": " + lastErrorText(e) + ": ");
  }
  std::string out;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  DWORD waitMs = timeout ? static_cast<DWORD>(timeout->count()) : INFINITE;
  bool timedOut = WaitForSingleObject(pi.hProcess, waitMs) == WAIT_TIMEOUT;
  if (timedOut) TerminateProcess(pi.hProcess, 1);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (timedOut) return fail("signal: killed: " + trimSpace(out));
  if (code != 0) return fail("exit status " + std::to_string(code) + ": " + trimSpace(out));
  return out;
}

Result<void> runCmd(const std::vector<std::string>& args) {
  auto r = runCmdOutput(args);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ostrel

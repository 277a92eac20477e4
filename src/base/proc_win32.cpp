// Windows side of running external tools: CreateProcess without a console
// window, standard output and error captured together through one pipe.
#include <windows.h>

#include <cstddef>
#include <memory>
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

// CreateProcessW whose child inherits exactly `inherit` (each inheritable,
// none twice) and nothing else. Without the list a child takes every
// inheritable handle the process holds at that moment, among them the pipe
// of a command another thread is running, whose reader then never sees the
// end of its output. Answers 0 or the Win32 error.
DWORD createProcessInheriting(wchar_t* cmdline, DWORD flags, const STARTUPINFOW& base,
                              const std::vector<HANDLE>& inherit, PROCESS_INFORMATION& pi) {
  STARTUPINFOEXW si{};
  si.StartupInfo = base;
  si.StartupInfo.cb = sizeof si;
  if (inherit.empty()) {
    if (!CreateProcessW(nullptr, cmdline, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
      return GetLastError();
    }
    return 0;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return ERROR_INVALID_PARAMETER;
  auto storage = std::make_unique<std::byte[]>(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return GetLastError();
  DWORD err = 0;
  // The list points into `inherit`, which outlives the CreateProcessW call.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(inherit.data()),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    err = GetLastError();
  } else {
    si.lpAttributeList = attrs;
    if (!CreateProcessW(nullptr, cmdline, nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
      err = GetLastError();
    }
  }
  DeleteProcThreadAttributeList(attrs);
  return err;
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
  // Only the child's end of the pipe is inheritable, and the child is given
  // only that handle (see createProcessInheriting).
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return fail("pipe: " + lastErrorText(GetLastError()) + ": ");
  if (!SetHandleInformation(wr, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD e = GetLastError();
    CloseHandle(rd);
    CloseHandle(wr);
    return fail("pipe: " + lastErrorText(e) + ": ");
  }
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
  DWORD e = createProcessInheriting(cmdline.data(), win::kCreateNoWindow, si, {wr}, pi);
  CloseHandle(wr);
  if (e != 0) {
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

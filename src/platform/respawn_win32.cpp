#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "base/process_win32.hpp"
#include "platform/respawn.hpp"

namespace ostrel::platform {

namespace {

// The current environment block with ZARNITH_RESPAWN=1 set exactly once.
std::wstring respawnEnvironment() {
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      if (_wcsnicmp(entry.c_str(), L"ZARNITH_RESPAWN=", 16) == 0) continue;
      block += entry;
      block += L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  block += L"ZARNITH_RESPAWN=1";
  block += L'\0';
  block += L'\0';
  return block;
}

std::string narrow(const wchar_t* w) {
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return {};
  std::string out(static_cast<size_t>(len - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> wideArguments() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

Result<long> spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring cmdline = win::quoteArg(win::widen(exe));
  for (const auto& a : args) {
    cmdline += L' ';
    cmdline += win::quoteArg(win::widen(a));
  }
  std::wstring env = respawnEnvironment();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  std::wstring app = win::widen(exe);
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, env.data(), nullptr, &si, &pi))
    return fail("CreateProcess " + exe + ": " + std::system_category().message(static_cast<int>(GetLastError())));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

}  // namespace ostrel::platform

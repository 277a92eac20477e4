// A small Windows program that the Windows tests start in place of real
// tools: it carries out its arguments as commands, in order, so that a test
// decides exactly what reaches standard output and error, the exit status,
// and how long it runs.
//
//   out TEXT       TEXT on standard output, as given (no line end added)
//   err TEXT       TEXT on standard error
//   exit N         ends at once with status N
//   sleep          waits to be killed; ends with status 0 after two minutes,
//                  so a kill that never comes fails a test instead of hanging it
//   spawn-sleeper  starts another copy running "sleep" that shares this one's
//                  standard output, and prints "pid <its id>\n"
//   handle HEX     prints the file path behind handle HEX in this process, or
//                  "none\n" when that value names no file here
//   record FILE    writes every argument this copy was given, one per line,
//                  to FILE (UTF-8), for a test of what arrived
//
// Any argument starting with "--" is skipped, so the program also stands in
// for a browser given the kiosk switches.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void put(DWORD which, const std::wstring& text) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return;  // no such output: discarded
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &wrote, nullptr) || wrote == 0)
      return;
    off += wrote;
  }
}

int spawnSleeper() {
  wchar_t self[MAX_PATH * 4];
  DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (len == 0 || len >= MAX_PATH * 4) return 90;
  std::wstring cmd = L"\"" + std::wstring(self, len) + L"\" sleep";
  // The sleeper writes where this copy writes: while it lives, a reader of
  // this output never sees its end.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE inheritable = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &inheritable, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return 91;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = inheritable;
  si.hStdError = inheritable;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 92;
  ::CloseHandle(inheritable);
  put(STD_OUTPUT_HANDLE, L"pid " + std::to_wstring(pi.dwProcessId) + L"\n");
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

std::wstring pathBehind(const wchar_t* hex) {
  auto value = static_cast<uintptr_t>(std::wcstoull(hex, nullptr, 16));
  HANDLE h = reinterpret_cast<HANDLE>(value);
  if (::GetFileType(h) != FILE_TYPE_DISK) return L"none\n";
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 4) return L"none\n";
  return std::wstring(buf, n) + L"\n";
}

bool record(const wchar_t* file, int argc, wchar_t** argv) {
  std::wstring all;
  for (int i = 1; i < argc; ++i) {
    all += argv[i];
    all += L"\n";
  }
  int n = ::WideCharToMultiByte(CP_UTF8, 0, all.data(), static_cast<int>(all.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, all.data(), static_cast<int>(all.size()), bytes.data(), n, nullptr, nullptr);
  HANDLE f = ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  bool ok = ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) && wrote == bytes.size();
  return ::CloseHandle(f) && ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring cmd = argv[i];
    const bool hasValue = i + 1 < argc;
    if (cmd.rfind(L"--", 0) == 0) continue;
    if (cmd == L"out" && hasValue) put(STD_OUTPUT_HANDLE, argv[++i]);
    else if (cmd == L"err" && hasValue) put(STD_ERROR_HANDLE, argv[++i]);
    else if (cmd == L"exit" && hasValue) return std::wcstol(argv[++i], nullptr, 10);
    else if (cmd == L"sleep") ::Sleep(120000);
    else if (cmd == L"spawn-sleeper") {
      if (int rc = spawnSleeper(); rc != 0) return rc;
    } else if (cmd == L"handle" && hasValue) put(STD_OUTPUT_HANDLE, pathBehind(argv[++i]));
    else if (cmd == L"record" && hasValue) {
      if (!record(argv[++i], argc, argv)) return 93;
    }
    else {
      put(STD_ERROR_HANDLE, L"test_child: unknown command " + cmd + L"\n");
      return 64;
    }
  }
  return 0;
}

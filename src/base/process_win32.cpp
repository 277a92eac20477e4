#include "base/process_win32.hpp"

#include <cstddef>
#include <memory>

namespace ostrel::win {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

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

DWORD createProcessInheriting(const wchar_t* app, wchar_t* cmdline, DWORD flags, const STARTUPINFOW& base,
                              const std::vector<HANDLE>& inherit, PROCESS_INFORMATION& pi) {
  STARTUPINFOEXW si{};
  si.StartupInfo = base;
  si.StartupInfo.cb = sizeof si;
  if (inherit.empty()) {
    if (!::CreateProcessW(app, cmdline, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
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
    if (!::CreateProcessW(app, cmdline, nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &si.StartupInfo, &pi)) {
      err = ::GetLastError();
    }
  }
  ::DeleteProcThreadAttributeList(attrs);
  return err;
}

}  // namespace ostrel::win

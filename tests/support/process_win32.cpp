// Windows side of the test support: the environment, file modes (none), the
// machine's addresses, and whether Wine stands in for Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

// _putenv_s changes the C runtime's copy and the process environment both,
// so std::getenv and GetEnvironmentVariable agree afterwards.
void setEnv(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void unsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::optional<unsigned> fileMode(const fs::path& p) {
  if (!fs::exists(p))
    throw fs::filesystem_error("no such file", p, std::make_error_code(std::errc::no_such_file_or_directory));
  return std::nullopt;
}

std::string nonLoopbackIPv4() {
  // Looked up at run time: the player itself links no IP helper library,
  // and the tests should not need one either.
  HMODULE iphlpapi = ::LoadLibraryW(L"iphlpapi.dll");
  if (!iphlpapi) return {};
  struct Unload {
    HMODULE m;
    ~Unload() { ::FreeLibrary(m); }
  } unload{iphlpapi};
  using GetAdapters = ULONG(WINAPI*)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);
  auto getAdapters = reinterpret_cast<GetAdapters>(
      reinterpret_cast<void*>(::GetProcAddress(iphlpapi, "GetAdaptersAddresses")));
  if (!getAdapters) return {};
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf.resize(size);
    rc = getAdapters(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                     reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) return text;
    }
  }
  return {};
}

std::string nativePath(const std::string& buildPath) {
  if (buildPath.empty() || buildPath[0] != '/' || !underWine()) return buildPath;
  // Wine's own mapping from a Unix path to a drive path (memory from the
  // process heap).
  using ToDos = WCHAR* (*)(const char*);
  auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!toDos) return buildPath;
  WCHAR* dos = toDos(buildPath.c_str());
  if (!dos) return buildPath;
  std::string out = fs::path(dos).string();
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return out;
}

namespace {

bool probeReplacingOpenFiles() {
  TempDir dir("rename-probe");
  const fs::path target = dir.path() / "target";
  const fs::path source = dir.path() / "source";
  writeText(target, "old");
  writeText(source, "new");
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE moving = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  bool replaced = false;
  if (reader != INVALID_HANDLE_VALUE && moving != INVALID_HANDLE_VALUE) {
    const std::wstring name = target.wstring();
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    // FileRenameInfoEx, which mingw-w64 declares only for a _WIN32_WINNT
    // beyond the plain Windows 10 value this build uses.
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    replaced = ::SetFileInformationByHandle(moving, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  }
  if (moving != INVALID_HANDLE_VALUE) ::CloseHandle(moving);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  return replaced;
}

}  // namespace

bool canReplaceOpenFiles() {
  static const bool can = probeReplacingOpenFiles();
  return can;
}

bool underWine() {
  // Wine's ntdll exports its version; Windows' never does.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ostrel::testing

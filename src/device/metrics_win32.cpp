// The machine's load on Windows: counters straight from Win32, the network
// interfaces from the IP helper, and the resolution from PowerShell.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "device/actions.hpp"
#include "device/metrics.hpp"
#include "device/scripts_windows.hpp"
#include "platform/commands_windows.hpp"

namespace ostrel {

namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::string utf8(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));  // the terminating zero
  return out;
}

std::vector<InterfaceInfo> listInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                              &size);
  }
  std::vector<InterfaceInfo> out;
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    InterfaceInfo info;
    info.name = utf8(a->FriendlyName);
    info.up = a->OperStatus == IfOperStatusUp;
    info.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        info.addresses.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
        info.addresses.emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

class WindowsMetrics final : public SystemMetrics {
public:
  explicit WindowsMetrics(CommandRunner& runner) : runner_(runner) {}

  std::optional<double> cpuPercent(const Context& ctx) override {
    // The kernel time includes the idle time.
    FILETIME idle1, kernel1, user1, idle2, kernel2, user2;
    if (!GetSystemTimes(&idle1, &kernel1, &user1)) return std::nullopt;
    if (!ctx.sleep(std::chrono::milliseconds(500))) return std::nullopt;
    if (!GetSystemTimes(&idle2, &kernel2, &user2)) return std::nullopt;
    std::uint64_t total = (ticks(kernel2) - ticks(kernel1)) + (ticks(user2) - ticks(user1));
    std::uint64_t idle = ticks(idle2) - ticks(idle1);
    if (total == 0 || idle > total) return std::nullopt;
    return roundPercent(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
  }

  std::optional<double> memPercent() override {
    // dwMemoryLoad is a whole number; the byte counts give the decimal.
    MEMORYSTATUSEX st{};
    st.dwLength = sizeof st;
    if (!GlobalMemoryStatusEx(&st) || st.ullTotalPhys == 0 || st.ullAvailPhys > st.ullTotalPhys) {
      return std::nullopt;
    }
    return roundPercent(static_cast<double>(st.ullTotalPhys - st.ullAvailPhys) * 100.0 /
                        static_cast<double>(st.ullTotalPhys));
  }

  std::optional<double> diskPercent() override {
    ULARGE_INTEGER freeToCaller, total, totalFree;
    if (!GetDiskFreeSpaceExW(L"C:\\", &freeToCaller, &total, &totalFree)) return std::nullopt;
    if (total.QuadPart == 0 || totalFree.QuadPart > total.QuadPart) return std::nullopt;
    return roundPercent(static_cast<double>(total.QuadPart - totalFree.QuadPart) * 100.0 /
                        static_cast<double>(total.QuadPart));
  }

  LocalInterface localInterface() override { return chooseInterface(listInterfaces()); }

  std::string detectResolution() override {
    auto out = runner_.run(win::powershellArgs(win::resolutionScript()));
    if (!out) return {};
    return cleanResolution(*out);
  }

private:
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<SystemMetrics> makeSystemMetrics(CommandRunner& runner) {
  return std::make_unique<WindowsMetrics>(runner);
}

}  // namespace ostrel

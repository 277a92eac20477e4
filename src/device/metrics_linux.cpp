// The machine's load on Linux: the kernel's counters in /proc, the root
// volume through statvfs, the interfaces through getifaddrs and the screen
// size from the X server (through xrandr).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "device/actions.hpp"
#include "device/metrics.hpp"
#include "platform/screen.hpp"

namespace ostrel {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<CpuTimes> parseProcStatCpu(std::string_view procStat) {
  for (const auto& line : split(procStat, "\n")) {
    if (!startsWith(line, "cpu ")) continue;
    std::vector<std::string> f = splitFields(line);
    // cpu user nice system idle [iowait irq softirq steal [guest guest_nice]]
    if (f.size() < 5) return std::nullopt;
    CpuTimes t;
    // guest and guest_nice are already counted in user and nice.
    const size_t last = std::min<size_t>(f.size(), 9);
    for (size_t i = 1; i < last; ++i) {
      auto v = number(f[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      if (i == 4 || i == 5) t.idle += *v;  // idle, iowait
    }
    return t;
  }
  return std::nullopt;
}

std::optional<double> cpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return std::nullopt;
  const std::uint64_t total = after.total - before.total;
  // The kernel's iowait count may step back a little between readings.
  std::uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  if (idle > total) idle = total;
  return roundPercent(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
}

std::optional<double> memPercentFromMeminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available;
  for (const auto& line : split(meminfo, "\n")) {
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") total = number(f[1]);
    else if (f[0] == "MemAvailable:") available = number(f[1]);
  }
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  return roundPercent(static_cast<double>(*total - *available) * 100.0 / static_cast<double>(*total));
}

std::optional<double> diskUsedPercent(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t availBlocks) {
  if (freeBlocks > blocks) return std::nullopt;
  const std::uint64_t used = blocks - freeBlocks;
  // The blocks kept for the superuser count as neither used nor available.
  const std::uint64_t usable = used + availBlocks;
  if (usable == 0) return std::nullopt;
  return roundPercent(static_cast<double>(used) * 100.0 / static_cast<double>(usable));
}

namespace {

std::vector<InterfaceInfo> listInterfaces() {
  std::vector<InterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs gives one entry per address (and one for the link itself);
  // gather them per interface, in the order the interfaces first appear.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const InterfaceInfo& x) { return x.name == i->ifa_name; });
    if (it == out.end()) {
      InterfaceInfo info;
      info.name = i->ifa_name;
      // Up means carrying traffic: administratively up with a link
      // (IFF_RUNNING), as the operational state elsewhere. A bridge without
      // members or a cable pulled out keeps its address but reaches nobody.
      info.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
      info.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(info));
      it = out.end() - 1;
    }
    const sockaddr* sa = i->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      it->addresses.emplace_back(b, b + 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
      it->addresses.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The size of the screen that DISPLAY names, within the query's time limit:
// a hung X server must not hold up the health report, nor the shutdown
// behind it.
std::string screenResolution() {
  const char* display = std::getenv("DISPLAY");
  auto size = platform::xScreenSize(display != nullptr ? display : "");
  if (!size) return {};
  return std::to_string(size->first) + "x" + std::to_string(size->second);
}

class LinuxMetrics final : public SystemMetrics {
public:
  std::optional<double> cpuPercent(const Context& ctx) override {
    auto before = parseProcStatCpu(readText("/proc/stat"));
    if (!before) return std::nullopt;
    if (!ctx.sleep(std::chrono::milliseconds(500))) return std::nullopt;
    auto after = parseProcStatCpu(readText("/proc/stat"));
    if (!after) return std::nullopt;
    return cpuBusyPercent(*before, *after);
  }

  std::optional<double> memPercent() override { return memPercentFromMeminfo(readText("/proc/meminfo")); }

  std::optional<double> diskPercent() override {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0) return std::nullopt;
    return diskUsedPercent(st.f_blocks, st.f_bfree, st.f_bavail);
  }

  LocalInterface localInterface() override { return chooseInterface(listInterfaces()); }

  std::string detectResolution() override { return cleanResolution(screenResolution()); }
};

}  // namespace

std::unique_ptr<SystemMetrics> makeSystemMetrics(CommandRunner&) { return std::make_unique<LinuxMetrics>(); }

}  // namespace ostrel

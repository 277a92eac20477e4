#pragma once
// Measurements of the machine for the health report. Each may fail; a failed
// measurement is absent (sent as null) or empty, never an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace ostrel {

struct LocalInterface {
  std::string name;     // the interface's name, as the system gives it
  std::string address;  // dotted-decimal IPv4; both empty when none qualifies
};

class SystemMetrics {
public:
  virtual ~SystemMetrics() = default;
  // Whole-machine CPU load over a 500 ms window (blocks for it; a shutdown
  // ends the wait at once, with no value).
  virtual std::optional<double> cpuPercent(const Context& ctx) = 0;
  // Physical memory in use.
  virtual std::optional<double> memPercent() = 0;
  // Used space of the system volume (C:\ on Windows, / elsewhere).
  virtual std::optional<double> diskPercent() = 0;
  virtual LocalInterface localInterface() = 0;
  // "1920x1080", or "" when unknown.
  virtual std::string detectResolution() = 0;
};

// The raw percentage rounded half up to one decimal: floor(x*10+0.5)/10.
double roundPercent(double x);

// One interface as the system lists it, for the choice below.
struct InterfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Unicast addresses as raw bytes: 4 for IPv4, 16 for IPv6.
  std::vector<std::vector<unsigned char>> addresses;
};
// The first interface that is up and not loopback with an IPv4 address (or
// an IPv4-mapped IPv6 one), in the order given; empty when none.
LocalInterface chooseInterface(const std::vector<InterfaceInfo>& interfaces);
// "Wi-Fi", "Ethernet" or "Unknown" from the chosen interface.
std::string networkTypeFor(const LocalInterface& chosen);
// The resolution tool's output, trimmed; "" when empty or a number is missing.
std::string cleanResolution(std::string_view output);

// The metrics of the machine the player runs on. runner-free: Windows reads
// its counters through Win32 and asks PowerShell only for the resolution;
// Linux reads /proc, statvfs, getifaddrs and the X server.
class CommandRunner;
std::unique_ptr<SystemMetrics> makeSystemMetrics(CommandRunner& runner);

// Linux readings, exposed for tests.
// The first "cpu " line of /proc/stat in clock ticks: all time, and the time
// spent idle or waiting for input/output.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::optional<CpuTimes> parseProcStatCpu(std::string_view procStat);
// The busy share between two readings, rounded; none when no time passed.
std::optional<double> cpuBusyPercent(const CpuTimes& before, const CpuTimes& after);
// MemTotal less MemAvailable over MemTotal of /proc/meminfo, rounded.
std::optional<double> memPercentFromMeminfo(std::string_view meminfo);
// A volume's used share as df counts it: the blocks in use over those in use
// plus those available to ordinary users (statvfs f_blocks, f_bfree, f_bavail).
std::optional<double> diskUsedPercent(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t availBlocks);

}  // namespace ostrel

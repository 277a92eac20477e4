// The parts of the health measurements that every system shares: rounding,
// the choice of network interface, its type, and the resolution text.
#include <cmath>
#include <string>

#include "base/text.hpp"
#include "device/metrics.hpp"

namespace ostrel {

double roundPercent(double x) {
  // A value read as a decimal with a 5 in the second place, such as 12.35,
  // is stored a hair below it (12.3499999999999996...), but the product with
  // 10 rounds to the exact half (123.5), so the formula gives the decimal
  // answer (12.4); the tests go through every value from 0 to 100 in steps
  // of 0.0001 to hold it to that.
  return std::floor(x * 10 + 0.5) / 10;
}

namespace {

bool isMappedIPv4(const std::vector<unsigned char>& a) {
  if (a.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

LocalInterface chooseInterface(const std::vector<InterfaceInfo>& interfaces) {
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& a : itf.addresses) {
      if (a.size() == 4) return {itf.name, dotted(a.data())};
      if (isMappedIPv4(a)) return {itf.name, dotted(a.data() + 12)};
    }
  }
  return {};
}

std::string networkTypeFor(const LocalInterface& chosen) {
  if (chosen.address.empty()) return "Unknown";
  const std::string n = toLower(chosen.name);
  auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
  if (has("wi-fi") || has("wifi") || has("wireless") || has("wlan") || startsWith(n, "wl")) return "Wi-Fi";
  // "en" covers "eno" and "enp" too (and "ens", "enx" of systemd's names).
  if (has("ethernet") || startsWith(n, "eth") || startsWith(n, "en")) return "Ethernet";
  return "Unknown";
}

std::string cleanResolution(std::string_view output) {
  std::string s = trimSpace(output);
  if (s.empty() || s.front() == 'x' || s.back() == 'x') return {};
  return s;
}

}  // namespace ostrel

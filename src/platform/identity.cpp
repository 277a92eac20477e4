#include "platform/identity.hpp"

#include <chrono>
#include <fmt/format.h>

#include "base/random.hpp"

#include "platform/system.hpp"

namespace ostrel {

std::string randomId() {
  if (auto hex = randomHex(8)) return "device-" + *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("device-{}", ns);
}

std::string detectDeviceId() {
  std::string id = platform::machineId();
  if (!id.empty()) return id;
  std::string host = platform::hostName();
  if (!host.empty()) return host;
  return randomId();
}

std::string detectDeviceName() {
  std::string host = platform::hostName();
  return host.empty() ? "Ostrel Player" : host;
}

}  // namespace ostrel

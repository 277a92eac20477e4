#include "platform/identity.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <fmt/format.h>

#include "platform/system.hpp"

namespace ostrel {

std::string randomId() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("device-{}", ns);
  }
  std::string out = "device-";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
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

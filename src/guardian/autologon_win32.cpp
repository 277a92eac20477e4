// The Windows host with the real tools and the system's tick count.
#include "guardian/autologon.hpp"
#include "platform/system.hpp"

namespace ostrel::guardian {

std::unique_ptr<AutologonHost> systemAutologonHost(const GuardianPaths& paths, const std::filesystem::path& target) {
  return makeWindowsAutologonHost(WindowsHostOptions{
      .systemRoot = platform::getEnv("SystemRoot"),
      .paths = paths,
      .target = target,
      .runner = guardianRunner(),
      .uptime = [] { return platform::systemUptime(); },
  });
}

}  // namespace ostrel::guardian

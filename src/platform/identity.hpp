#pragma once
// The device's identity probes.
#include <string>

namespace ostrel {

// "device-" and 16 lower-case hex digits from the system's random source.
std::string randomId();
// A stable identifier: the machine id, else the host name, else randomId().
std::string detectDeviceId();
// The host name, or "Ostrel Player".
std::string detectDeviceName();

}  // namespace ostrel

#include "platform/system.hpp"

namespace ostrel::platform {

std::atomic<bool>& guardianTaskMissingFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace ostrel::platform

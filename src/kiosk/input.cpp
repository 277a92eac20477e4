#include "kiosk/input.hpp"

#include <fmt/format.h>

namespace ostrel::kiosk {

std::string hotkeyFailedMessage(std::string_view api, std::string_view name, std::string_view error) {
  return fmt::format("kiosk hotkey: {}({}) failed after retries ({}) - combo likely taken by another app", api, name,
                     error);
}

std::string hotkeysRegisteredMessage(bool exit, bool resume) {
  return fmt::format("kiosk hotkeys registered (exit={} resume={})", exit, resume);
}

}  // namespace ostrel::kiosk

#include "guardian/handles.hpp"

#include <chrono>
#include <fmt/format.h>

#include "base/random.hpp"

namespace ostrel::guardian {

bool bareFileName(std::string_view name) {
#ifdef _WIN32
  // Also no drive or stream ("x:y") and no backslash.
  constexpr std::string_view kSeparators("/\\:", 3);
#else
  constexpr std::string_view kSeparators("/", 1);
#endif
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string randomHex() {
  if (auto hex = ostrel::randomHex(8)) return *hex;
  // The names only need to be hard to guess, and exclusive creation keeps
  // even a guessed one from being used: a clock reading still serves.
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{:016x}", static_cast<uint64_t>(ns));
}

}  // namespace ostrel::guardian

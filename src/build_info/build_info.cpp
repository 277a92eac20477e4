// Compiled into each executable with its own version and key (see
// base/build_info.hpp): the build includes this file from a small generated
// one that defines OSTREL_BUILD_VERSION and OSTREL_BUILD_KEY first.
#include "base/build_info.hpp"

#include <array>
#include <cstddef>

#if !defined(OSTREL_BUILD_VERSION) || !defined(OSTREL_BUILD_KEY)
#error "build_info.cpp is compiled through the generated file that names the version and key"
#endif

namespace ostrel {

namespace {

constexpr std::string_view kVersion = OSTREL_BUILD_VERSION;
constexpr std::string_view kKey = OSTREL_BUILD_KEY;
static_assert(!kVersion.empty() && kVersion.size() <= 64, "the version must be 1 to 64 bytes to fit the sentinel");
static_assert(kKey.empty() || kKey.size() == 64, "the update key must be empty or 64 hexadecimal digits");

constexpr size_t kMarkerSize = 9;
// The sentinel's markers with every byte one greater than their own, so that
// the start marker's plain bytes exist only in the sentinel itself.
constexpr std::array<unsigned char, kMarkerSize> kStartShifted{'P', 'T', 'U', 'M', 'W', 'F', 'S', ';', ';'};
constexpr std::array<unsigned char, kMarkerSize> kEndShifted{';', ';', 'P', 'T', 'U', 'M', 'F', 'O', 'E'};

struct Sentinel {
  char bytes[2 * kMarkerSize + kVersion.size()];
};

consteval Sentinel makeSentinel() {
  Sentinel s{};
  size_t n = 0;
  for (unsigned char c : kStartShifted) s.bytes[n++] = static_cast<char>(c - 1);
  for (char c : kVersion) s.bytes[n++] = c;
  for (unsigned char c : kEndShifted) s.bytes[n++] = static_cast<char>(c - 1);
  return s;
}

// The version sentinel: start marker, this build's version, end marker, as
// plain bytes of the executable and without a terminator. The signed release
// carries its version here, where the signature covers it. No code reads it
// as a value: `used` keeps the compiler from dropping it, and the reference
// in buildVersion keeps the linker's garbage collection from doing so.
// Volatile, not constexpr: the debugging information of a constant holds its
// value, which would be a second plain copy of the marker in the file.
[[gnu::used]] const volatile Sentinel kVersionSentinel = makeSentinel();

}  // namespace

std::string_view buildVersion() {
  __asm__ volatile("" : : "r"(&kVersionSentinel));
  return kVersion;
}

std::string_view buildUpdateKeyHex() {
  __asm__ volatile("" : : "r"(&kVersionSentinel));
  return kKey;
}

}  // namespace ostrel

#pragma once
// Fuzz targets: each feeds raw bytes from outside (a service reply, a file, a
// request, a stream) to the player's real parsing code and aborts when an
// invariant of the result breaks. A target is defined once and runs in two
// programs: the replay program that the test suite runs over the seed
// corpora (any compiler, any sanitizer), and one libFuzzer program per
// target that tests/bench/fuzz.sh builds with clang.
//
//   OSTREL_FUZZ_TARGET(config_json) {
//     auto text = fuzz::text(data, size);
//     ...
//   }
//
// A target must be deterministic, touch no network, write only under
// fuzz::scratchDir(), and free what it allocates.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fuzz {

using TargetFn = void (*)(const uint8_t* data, size_t size);

// Registers a target under its name; returns true so that it can initialise
// a static.
bool registerTarget(const char* name, TargetFn fn);
// The target of that name, or nullptr.
TargetFn findTarget(std::string_view name);
std::vector<std::string> targetNames();

// The input as text (any bytes).
inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process for targets that must write files; removed when
// the process ends.
const std::filesystem::path& scratchDir();

// Prints what broke and aborts: the fuzzer saves the input, the replay fails.
[[noreturn]] void broken(std::string_view what, std::string_view detail = {});

}  // namespace ostrel::fuzz

#define OSTREL_FUZZ_CHECK(cond, detail)                             \
  do {                                                              \
    if (!(cond)) ::ostrel::fuzz::broken("check failed: " #cond, detail); \
  } while (0)

#define OSTREL_FUZZ_TARGET(name)                                                                       \
  static void ostrel_fuzz_target_##name(const uint8_t* data, size_t size);                             \
  [[maybe_unused]] static const bool ostrel_fuzz_registered_##name =                                   \
      ::ostrel::fuzz::registerTarget(#name, &ostrel_fuzz_target_##name);                               \
  static void ostrel_fuzz_target_##name(const uint8_t* data, size_t size)

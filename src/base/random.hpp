#pragma once
// Random names and keys, from OpenSSL's generator.
#include <cstddef>
#include <optional>
#include <string>

namespace ostrel {

// `bytes` random bytes as lower-case hexadecimal digits; none when the
// generator fails, so that each caller decides what may stand in.
std::optional<std::string> randomHex(size_t bytes);

}  // namespace ostrel

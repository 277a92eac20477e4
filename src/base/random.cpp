#include "base/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "base/text.hpp"

namespace ostrel {

std::optional<std::string> randomHex(size_t bytes) {
  if (bytes > INT_MAX) return std::nullopt;
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return std::nullopt;
  return hexLower(raw);
}

}  // namespace ostrel

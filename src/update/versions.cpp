#include "update/versions.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace ostrel {

std::string sanitizeVersion(std::string_view v) {
  std::string out;
  for (char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_')
      out += c;
  }
  return out.empty() ? std::string("new") : out;
}

namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A standard signed decimal parse of the whole part: an optional sign, then
// digits only, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
    std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
    auto nx = parseInteger(x);
    auto ny = parseInteger(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

uint32_t hashMod(std::string_view s, uint32_t mod) {
  if (mod == 0) return 0;
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h % mod;
}

}  // namespace ostrel

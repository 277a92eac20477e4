#pragma once
// Text helpers shared by every message the player prints.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Compact duration text: 10m0s, 1m36s, 3s, 1.5s, 1h0m0s, 250ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A text in double quotes with special characters escaped (the %q form).
std::string quote(std::string_view s);
// & < > " ' as entities; nothing else changes.
std::string htmlEscape(std::string_view s);

// Outside text (a reply body, an address) fit to quote in one message line:
// control characters become spaces, and text longer than max bytes is cut at
// a character boundary and marked "... [cut, N bytes in all]".
inline constexpr size_t kClipDefault = 300;
std::string clipText(std::string_view s, size_t max = kClipDefault);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Equal when ASCII letter case is ignored; usable in compile-time checks.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}
// Without the slashes at its end.
std::string trimTrailingSlashes(std::string_view s);
std::vector<std::string> splitFields(std::string_view s);  // at runs of white space
std::vector<std::string> split(std::string_view s, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hexLower(std::string_view bytes);

}  // namespace ostrel

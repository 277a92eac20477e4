#include "guardian/display_manager.hpp"

#include <vector>

#include "base/text.hpp"

namespace ostrel::guardian {

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isComment(std::string_view t) { return !t.empty() && (t[0] == '#' || t[0] == ';'); }

std::optional<std::string> sectionHeader(std::string_view line) {
  const std::string t = trimSpace(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// The key of a "key=value" line, none for anything else.
std::optional<std::string> lineKey(std::string_view line) {
  const std::string t = trimSpace(line);
  if (t.empty() || isComment(t)) return std::nullopt;
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return trimSpace(std::string_view(t).substr(0, eq));
}

}  // namespace

std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<std::string> found;
  bool inSection = false;
  for (const auto& line : lines(text)) {
    if (auto h = sectionHeader(line)) {
      inSection = *h == section;
      continue;
    }
    if (!inSection) continue;
    if (auto k = lineKey(line); k && *k == key) {
      const std::string t = trimSpace(line);
      found = trimSpace(std::string_view(t).substr(t.find('=') + 1));
    }
  }
  return found;
}

std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::vector<std::string> ls = lines(text);
  std::string setting(key);
  setting.append(1, '=').append(value);
  bool inSection = false;
  std::optional<size_t> lastInSection;  // where a new setting goes
  bool replaced = false;
  for (size_t i = 0; i < ls.size(); ++i) {
    if (auto h = sectionHeader(ls[i])) {
      inSection = *h == section;
      if (inSection) lastInSection = i;
      continue;
    }
    if (!inSection) continue;
    if (auto k = lineKey(ls[i]); k && *k == key) {
      ls[i] = setting;
      replaced = true;
    }
    if (!trimSpace(ls[i]).empty()) lastInSection = i;
  }
  if (!replaced) {
    if (lastInSection) {
      ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(*lastInSection) + 1, setting);
    } else {
      if (!ls.empty() && !trimSpace(ls.back()).empty()) ls.emplace_back();
      std::string header(1, '[');
      header.append(section).push_back(']');
      ls.push_back(std::move(header));
      ls.push_back(setting);
    }
  }
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

bool validKioskUser(std::string_view user) {
  if (user.empty() || user.size() > 32 || user == "root") return false;
  const char first = user[0];
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
                    (c == '$' && i + 1 == user.size());
    if (!ok) return false;
  }
  return true;
}

}  // namespace ostrel::guardian

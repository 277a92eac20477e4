// The search-path rule of Windows programs, as plain text work, so that it
// is the same and tested on every system.
#include <cctype>
#include <string_view>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace ostrel::win {

namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string part(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string unquoted;
    for (char c : part) {
      if (c != '"') unquoted.push_back(c);
    }
    unquoted = trimSpace(unquoted);
    if (!unquoted.empty()) out.push_back(unquoted);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\dir" or "\\server\share\dir": a folder that does not depend on the
// current drive or folder.
bool isAbsolute(const std::string& p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && isSeparator(p[2]))
    return true;
  return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]);
}

// Whether the file name itself (not a folder above it) has an extension.
bool hasExtension(const std::string& name) {
  const size_t sep = name.find_last_of("\\/:");
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > start && dot + 1 < name.size();
}

}  // namespace

std::string searchPath(const std::string& name, const std::string& pathVar, const std::string& pathExt,
                       const std::function<bool(const std::string&)>& isFile) {
  if (name.empty()) return {};
  std::vector<std::string> exts = splitList(pathExt);
  if (exts.empty()) exts = {".COM", ".EXE", ".BAT", ".CMD"};
  // A name with a folder is that file, or that file with one of the
  // program extensions, as a process start would take it; never the path.
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (isFile(name)) return name;
    if (hasExtension(name)) return {};
    for (const auto& ext : exts) {
      if (isFile(name + ext)) return name + ext;
    }
    return {};
  }
  for (const auto& dir : splitList(pathVar)) {
    if (!isAbsolute(dir)) continue;
    std::string base = dir;
    if (!isSeparator(base.back())) base += '\\';
    base += name;
    if (hasExtension(name) && isFile(base)) return base;
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return base + ext;
    }
  }
  return {};
}

}  // namespace ostrel::win

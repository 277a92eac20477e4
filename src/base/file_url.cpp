#include "base/file_url.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace ostrel {

namespace {

bool isDrivePath(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
// Elsewhere a backslash is an ordinary byte of a file name, except in a
// drive path, which is a Windows path wherever it is read.
constexpr bool kBackslashSeparates = false;
#endif

// abs is absolute: a "/" root, a drive root (C:\ or C:/), or on Windows a
// share (\\server\share). The root stays; the elements after it are
// resolved.
std::string cleanAbsolute(std::string_view abs) {
  const bool drive = isDrivePath(abs);
  const bool backslash = kBackslashSeparates || drive;
  auto isSep = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };
  const char sep = kBackslashSeparates ? '\\' : drive ? abs[2] : '/';

  std::string root;
  size_t pos = 0;
  if (drive) {
    root = std::string(abs.substr(0, 2)) + sep;
    pos = 3;
  } else if (kBackslashSeparates && abs.size() >= 2 && isSep(abs[0]) && isSep(abs[1])) {
    // \\server\share: both names belong to the root, so ".." cannot leave it.
    pos = 2;
    for (int names = 0; names < 2; ++names) {
      while (pos < abs.size() && !isSep(abs[pos])) ++pos;
      if (names == 0 && pos < abs.size()) ++pos;
    }
    root = std::string(abs.substr(0, pos)) + sep;
    for (char& c : root)
      if (isSep(c)) c = sep;
  } else if (!abs.empty() && isSep(abs[0])) {
    root = std::string(1, sep);
  }

  std::vector<std::string_view> elements;
  while (pos < abs.size()) {
    size_t end = pos;
    while (end < abs.size() && !isSep(abs[end])) ++end;
    std::string_view e = abs.substr(pos, end - pos);
    if (e == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!e.empty() && e != ".") {
      elements.push_back(e);
    }
    pos = end + 1;
  }

  std::string out = root;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += sep;
    out += elements[i];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string absolutePath(std::string_view path) {
  // A Windows drive path is absolute on every platform the player is built for.
  if (isDrivePath(path)) return cleanAbsolute(path);
  // So is a share (\\server\share) on Windows; the system would otherwise be
  // asked, and some put it under the working drive.
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (kBackslashSeparates && path.size() >= 2 && sep(path[0]) && sep(path[1])) return cleanAbsolute(path);
  std::error_code ec;
  std::filesystem::path p = path.empty() ? std::filesystem::current_path(ec)
                                         : std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return cleanAbsolute(p.string());
}

std::string fileUrl(std::string_view path) {
  std::string abs = absolutePath(path);
  std::string out = "file://";
  if (abs.empty() || (abs[0] != '/' && abs[0] != '\\')) out += '/';
  for (char c : abs) {
    switch (c) {
      case '\\': out += '/'; break;
      case '%': out += "%25"; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      default: out += c;
    }
  }
  return out;
}

std::string contentVersion(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::error_code ec;
  // A folder opens as a stream on some systems but has no content to hash.
  if (std::filesystem::is_directory(p, ec)) return "0";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "0";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "0";
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n)) != 1) return "0";
  }
  if (in.bad()) return "0";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len < 4) return "0";
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return hex;
}

}  // namespace ostrel

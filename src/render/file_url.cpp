#include "render/file_url.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace ostrel {

namespace {

bool isDrivePath(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::string fileUrl(std::string_view path) {
  std::string abs(path);
  // A Windows drive path is absolute on every platform the player is built for.
  if (!isDrivePath(path)) {
    std::error_code ec;
    auto a = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (!ec) abs = a.string();
  }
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

#include "util.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "base/text.hpp"

namespace ostrel::service {

namespace {
void fillRandom(unsigned char* p, size_t n) {
  // No fallback: a service that cannot make secrets must not hand out weak ones.
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}
}  // namespace

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string randomPairingCode(size_t length) {
  std::string out;
  const size_t n = kPairingAlphabet.size();
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % n);
  while (out.size() < length) {
    unsigned char b = 0;
    fillRandom(&b, 1);
    if (b >= limit) continue;
    out += kPairingAlphabet[b % n];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((triple >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

std::string base64Encode(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned t = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += table[(t >> 18) & 63];
    out += table[(t >> 12) & 63];
    out += table[(t >> 6) & 63];
    out += table[t & 63];
  }
  if (i < in.size()) {
    unsigned t = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) t |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    out += table[(t >> 18) & 63];
    out += table[(t >> 12) & 63];
    out += i + 1 < in.size() ? table[(t >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The length may leak; the content may not.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool isSafeId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string contentTypeForFile(std::string_view name) {
  std::string n = toLower(name);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".mp4", "video/mp4"},  {".m4v", "video/mp4"},
      {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
      {".xml", "application/rss+xml; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},   {".ttf", "font/ttf"},   {".otf", "font/otf"},
  };
  for (const auto& e : table)
    if (endsWith(n, e.ext)) return std::string(e.type);
  return "application/octet-stream";
}

ServerResponse jsonReply(int status, const Json& body) { return ServerResponse::json(status, body.dump()); }

ServerResponse errorReply(int status, const std::string& message) {
  return jsonReply(status, Json{{"error", message}});
}

std::string timeText(TimePoint t) { return isZero(t) ? std::string() : formatRfc3339Utc(t); }

std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> out;
  for (auto& p : split(path, "/"))
    if (!p.empty()) out.push_back(p);
  return out;
}

bool isLoopback(const std::string& addr) {
  return addr == "::1" || addr == "::ffff:127.0.0.1" || startsWith(addr, "127.");
}

}  // namespace ostrel::service

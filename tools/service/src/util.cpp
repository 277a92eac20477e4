#include "util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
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

std::string randomBase64Url(size_t bytes) {
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  std::string out = base64Encode(raw);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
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
// The block coder takes an int length; large texts go through in pieces of
// whole groups (3 bytes in, 4 characters out).
constexpr size_t kBase64Groups = 16384;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

std::optional<std::string> base64Decode(std::string_view in) {
  // OpenSSL's block decoder is lenient: it skips white space at either end and
  // reads "=" anywhere as zero bits. So the text is checked first: whole groups
  // of four, only alphabet characters, and at most two "=" closing the text.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  for (size_t i = 0; i < in.size() - pad; ++i)
    if (!isBase64Char(in[i])) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (size_t at = 0; at < in.size(); at += kBase64Groups * 4) {
    size_t n = std::min(in.size() - at, kBase64Groups * 4);
    int got = EVP_DecodeBlock(dst + at / 4 * 3, reinterpret_cast<const unsigned char*>(in.data() + at),
                              static_cast<int>(n));
    if (got < 0 || static_cast<size_t>(got) != n / 4 * 3) return std::nullopt;
  }
  // The decoder counts padding as zero bytes of output.
  out.resize(out.size() - pad);
  return out;
}

std::string base64Encode(std::string_view in) {
  // One more for the NUL the encoder writes after its output.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t made = 0;
  for (size_t at = 0; at < in.size(); at += kBase64Groups * 3) {
    size_t n = std::min(in.size() - at, kBase64Groups * 3);
    made += static_cast<size_t>(EVP_EncodeBlock(dst + made, reinterpret_cast<const unsigned char*>(in.data() + at),
                                                static_cast<int>(n)));
  }
  out.resize(made);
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
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

std::string absoluteUrl(std::string_view url, std::string_view base) {
  std::string lower = toLower(url.substr(0, 8));
  if (startsWith(lower, "http://") || startsWith(lower, "https://")) return std::string(url);
  return std::string(base) + (startsWith(url, "/") ? "" : "/") + std::string(url);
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

ServerResponse okReply() { return jsonReply(200, Json{{"ok", true}}); }

ServerResponse methodNotAllowed(const std::string& allow) {
  auto r = errorReply(405, "method not allowed");
  r.headers.emplace_back("Allow", allow);
  return r;
}

ServerResponse refusalReply(const Refusal& r) { return errorReply(r.status, r.message); }

Result<Json> objectBody(const ServerRequest& req) {
  if (trimSpace(req.body).empty()) return Json::object();
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return fail("body is not valid JSON");
  if (!j.is_object()) return fail("body must be a JSON object");
  return j;
}

Result<std::string> optString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

TimePoint timeFrom(const Json& j, const char* key) { return parseTime(jsonString(j, key)); }

std::string baseUrl(const std::string& publicUrl, const ServerRequest& req) {
  std::string base = publicUrl;
  if (base.empty()) {
    std::string host = trimSpace(req.header("Host"));
    base = "http://" + (host.empty() ? std::string("127.0.0.1") : host);
  }
  while (endsWith(base, "/")) base.pop_back();
  return base;
}

}  // namespace ostrel::service

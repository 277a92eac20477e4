#include "update/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/files.hpp"

#include "base/build_info.hpp"

namespace ostrel {

namespace {

constexpr size_t kMarkerSize = 9;
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// The two markers with every byte one greater than the marker's own. Neither
// marker is written anywhere as such: the build's sentinel is made from the
// same shifted bytes at compile time and the markers a search needs at run
// time, so the start marker's plain bytes appear once in the executable, in
// the sentinel.
constexpr std::array<unsigned char, kMarkerSize> kStartShifted{'P', 'T', 'U', 'M', 'W', 'F', 'S', ';', ';'};
constexpr std::array<unsigned char, kMarkerSize> kEndShifted{';', ';', 'P', 'T', 'U', 'M', 'F', 'O', 'E'};

std::string unshift(const unsigned char* shifted) {
  // The optimiser must not see what the pointer holds, or it could fold the
  // marker into a constant of its own and so put a second plain copy into
  // the executable.
  __asm__("" : "+r"(shifted));
  std::string out(kMarkerSize, '\0');
  for (size_t i = 0; i < kMarkerSize; ++i) out[i] = static_cast<char>(shifted[i] - 1);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Pure Ed25519 (RFC 8032): the message is the data itself, with no digest
// and no context.
bool ed25519Verify(const std::string& key, std::string_view data, const std::string& sig) {
  static const unsigned char kEmpty = 0;
  const auto* msg = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), msg,
                             data.size()) == 1;
  // A failed check leaves entries on this thread's OpenSSL error queue,
  // where a later TLS call of the same thread would take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string_view updatePublicKeyHex() { return buildUpdateKeyHex(); }

std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<void> verifyUpdateSignatureWithKey(std::string_view keyHex, std::string_view data,
                                          std::string_view sigHex) {
  if (keyHex.empty()) return {};
  auto key = decodeHex(keyHex);
  if (!key || key->size() != kKeySize) return fail("invalid pinned update public key");
  if (sigHex.empty()) return fail("update signature required (public key pinned) but none provided");
  auto sig = decodeHex(sigHex);
  if (!sig || sig->size() != kSignatureSize) return fail("malformed update signature");
  if (!ed25519Verify(*key, data, *sig)) return fail("update signature verification failed");
  return {};
}

Result<void> verifyUpdateSignatureFileWithKey(std::string_view keyHex, const std::filesystem::path& path,
                                              std::string_view sigHex) {
  if (keyHex.empty()) return {};
  auto data = readFile(path);
  if (!data) return fail(Error::wrap("read binary for signature verify", data.error()));
  return verifyUpdateSignatureWithKey(keyHex, *data, sigHex);
}

Result<void> verifyUpdateSignature(const std::filesystem::path& path, std::string_view sigHex) {
  return verifyUpdateSignatureFileWithKey(updatePublicKeyHex(), path, sigHex);
}

Result<void> verifyUpdateSignatureBytes(std::string_view data, std::string_view sigHex) {
  return verifyUpdateSignatureWithKey(updatePublicKeyHex(), data, sigHex);
}

SentinelMarkers versionSentinelMarkers() {
  return {unshift(kStartShifted.data()), unshift(kEndShifted.data())};
}

std::string extractEmbeddedVersion(std::string_view buf) {
  SentinelMarkers m = versionSentinelMarkers();
  size_t start = buf.find(m.prefix);
  if (start == std::string_view::npos) return {};
  std::string_view window = buf.substr(start + m.prefix.size(), kMaxEmbeddedVersion + m.suffix.size());
  size_t end = window.find(m.suffix);
  if (end == std::string_view::npos || end == 0) return {};
  return std::string(window.substr(0, end));
}

}  // namespace ostrel

#pragma once
// Builds and keys for the update tests: fake executables that carry a
// version sentinel, signed with the key this test program pins (made for the
// build folder) or with a stranger's.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "support/executable_headers.hpp"
#include "update/download.hpp"
#include "update/signature.hpp"

namespace ostrel::testing {

// The markers, put together here rather than written out, as everywhere.
inline const std::string kSentinelStart = std::string("OSTLVER") + "::";
inline const std::string kSentinelEnd = std::string("::") + "OSTLEND";

// Something shaped like a build: a header, code, the sentinel, more code.
// salt changes the code around the sentinel: another build of the same
// version; header the system it is for (this one unless told).
inline std::string fakeBuild(const std::string& version, int salt = 0, const std::string& header = hostHeader()) {
  std::string b = header;
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 37 + salt) % 256));
  b += kSentinelStart + version + kSentinelEnd;
  for (int i = 0; i < 2000; ++i) b.push_back(static_cast<char>((i * 11 + salt) % 256));
  return b;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline std::string signWith(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  return hexLower(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// The private half of the key this program pins.
inline EVP_PKEY* pinnedKey() {
  static Pkey key = [] {
    auto pem = readFile(OSTREL_TEST_UPDATE_KEY_FILE);
    if (!pem) return Pkey();
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
    return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }();
  return key.get();
}

inline EVP_PKEY* strangerKey() {
  static Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return key.get();
}

// A file's content as its hash, so that a failed comparison prints 64
// characters instead of a whole build.
inline std::string hashOf(const std::filesystem::path& p) {
  auto h = fileSha256(p);
  return h ? *h : std::string("(unreadable: ") + h.error().message() + ")";
}

inline std::string signPinned(std::string_view data) { return signWith(pinnedKey(), data); }

}  // namespace ostrel::testing

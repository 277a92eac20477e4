#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "support/process.hpp"
#include "update/signature.hpp"
#include "support/results.hpp"

using namespace ostrel;
using ostrel::testing::TempDir;

namespace {

using ostrel::testing::errorText;

// The markers, put together here rather than written out, as everywhere.
const std::string kStart = std::string("OSTLVER") + "::";
const std::string kEnd = std::string("::") + "OSTLEND";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A fresh Ed25519 key pair and pure-Ed25519 signatures made with it.
class KeyPair {
public:
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  std::string publicHex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
    return hexLower(std::string_view(reinterpret_cast<const char*>(raw), len));
  }

  std::string signHex(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
              1);
    return hexLower(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

// Something shaped like a build: a header, code, the sentinel, more code.
std::string tinyBuild(const std::string& version) {
  std::string b = "MZ";
  for (int i = 0; i < 300; ++i) b.push_back(static_cast<char>(i * 37 % 256));
  b += kStart + version + kEnd;
  for (int i = 0; i < 200; ++i) b.push_back(static_cast<char>(i * 11 % 256));
  return b;
}


std::string toUpperHex(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(UpdateSignature, SignedBuildVerifiesInEitherLetterCase) {
  KeyPair k;
  std::string build = tinyBuild("1.4.0");
  std::string sig = k.signHex(build);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(errorText(verifyUpdateSignatureWithKey(k.publicHex(), build, sig)), "");
  EXPECT_EQ(errorText(verifyUpdateSignatureWithKey(k.publicHex(), build, toUpperHex(sig))), "");
  // The key's letter case does not matter either.
  EXPECT_EQ(errorText(verifyUpdateSignatureWithKey(toUpperHex(k.publicHex()), build, sig)), "");
  // Another key's signature over the same bytes does not verify.
  KeyPair other;
  EXPECT_EQ(errorText(verifyUpdateSignatureWithKey(k.publicHex(), build, other.signHex(build))),
            "update signature verification failed");
}

TEST(UpdateSignature, KeyAndSignatureTextsAreCheckedInOrder) {
  KeyPair k;
  std::string build = tinyBuild("1.4.0");
  std::string sig = k.signHex(build);
  std::string key = k.publicHex();
  const std::string invalidKey = "invalid pinned update public key";
  const std::string required = "update signature required (public key pinned) but none provided";
  const std::string malformed = "malformed update signature";
  auto firstReplaced = [](std::string s, char c) {
    s[0] = c;
    return s;
  };
  struct Case {
    const char* what;
    std::string key, sig, want;
  };
  const Case cases[] = {
      {"key of 62 digits", key.substr(2), sig, invalidKey},
      {"key of 66 digits", key + "00", sig, invalidKey},
      {"key of odd length", key.substr(1), sig, invalidKey},
      {"key with a non-digit", firstReplaced(key, 'x'), sig, invalidKey},
      {"bad key wins over an empty signature", key.substr(2), "", invalidKey},
      {"empty signature", key, "", required},
      {"126 digits", key, sig.substr(0, 126), malformed},
      {"130 digits", key, sig + "00", malformed},
      {"127 digits", key, sig.substr(0, 127), malformed},
      {"non-digit", key, firstReplaced(sig, 'g'), malformed},
      {"blank around it", key, " " + sig, malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(verifyUpdateSignatureWithKey(c.key, build, c.sig)), c.want) << c.what;
  }
}

TEST(UpdateSignature, OneFlippedBitAnywhereFails) {
  KeyPair k;
  std::string build = tinyBuild("1.4.0");
  std::string sig = k.signHex(build);
  const size_t sentinelAt = build.find(kStart);
  ASSERT_NE(sentinelAt, std::string::npos);
  // Every byte of the build, the sentinel and the version in it included.
  for (size_t i = 0; i < build.size(); ++i) {
    std::string changed = build;
    changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
    ASSERT_EQ(errorText(verifyUpdateSignatureWithKey(k.publicHex(), changed, sig)),
              "update signature verification failed")
        << "byte " << i << (i >= sentinelAt && i < sentinelAt + 23 ? " (sentinel)" : "");
  }
  // A byte more or less.
  EXPECT_FALSE(verifyUpdateSignatureWithKey(k.publicHex(), build + '\0', sig));
  EXPECT_FALSE(verifyUpdateSignatureWithKey(k.publicHex(), build.substr(0, build.size() - 1), sig));
  // Every byte of the signature.
  auto raw = decodeHex(sig);
  ASSERT_TRUE(raw);
  for (size_t i = 0; i < raw->size(); ++i) {
    std::string changed = *raw;
    changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
    ASSERT_EQ(errorText(verifyUpdateSignatureWithKey(k.publicHex(), build, hexLower(changed))),
              "update signature verification failed")
        << "signature byte " << i;
  }
}

TEST(UpdateSignature, WithoutAKeyEverythingPasses) {
  std::string build = tinyBuild("1.4.0");
  KeyPair k;
  for (const std::string& sig : {std::string(), std::string("zz"), std::string(126, 'a'), k.signHex(build),
                                 k.signHex("other bytes")}) {
    EXPECT_TRUE(verifyUpdateSignatureWithKey("", build, sig)) << sig;
    // Not even read: a missing file passes.
    EXPECT_TRUE(verifyUpdateSignatureFileWithKey("", "/no/such/dir/ostrel-player.exe", sig)) << sig;
  }
}

TEST(UpdateSignature, FileIsReadWholeOrTheReadFailureIsReported) {
  KeyPair k;
  TempDir dir("update-sig");
  std::string build = tinyBuild("2.0.1");
  auto path = dir.path() / "ostrel-player.new";
  ASSERT_TRUE(writeFileAtomic(path, build));
  std::string sig = k.signHex(build);
  EXPECT_EQ(errorText(verifyUpdateSignatureFileWithKey(k.publicHex(), path, sig)), "");
  EXPECT_EQ(errorText(verifyUpdateSignatureFileWithKey(k.publicHex(), path, k.signHex(build + "x"))),
            "update signature verification failed");

  auto missing = dir.path() / "gone.exe";
  auto r = verifyUpdateSignatureFileWithKey(k.publicHex(), missing, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read binary for signature verify: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("gone.exe"), std::string::npos) << r.error().message();
  // The cause stays reachable for callers that look at it.
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST(UpdateSignature, TheBuildsOwnKeyDrivesThePublicChecks) {
  std::string_view key = updatePublicKeyHex();
  ASSERT_TRUE(key.empty() || (key.size() == 64 && decodeHex(key)));
  if (key.empty()) {
    // A development build: unsigned updates are taken, files are not read.
    EXPECT_TRUE(verifyUpdateSignatureBytes("anything", ""));
    EXPECT_TRUE(verifyUpdateSignature("/no/such/file", ""));
  } else {
    EXPECT_EQ(errorText(verifyUpdateSignatureBytes("anything", "")),
              "update signature required (public key pinned) but none provided");
    EXPECT_EQ(errorText(verifyUpdateSignatureBytes("anything", std::string(128, '0'))),
              "update signature verification failed");
    EXPECT_EQ(errorText(verifyUpdateSignature("/no/such/file", "")).rfind("read binary for signature verify: ", 0),
              0u);
  }
}

TEST(UpdateSignature, HexTexts) {
  EXPECT_EQ(hexLower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(decodeHex("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(decodeHex(""), std::string());
  EXPECT_FALSE(decodeHex("abc"));
  EXPECT_FALSE(decodeHex("0g"));
  EXPECT_FALSE(decodeHex("0x"));
}

// The public edge-case vectors of the ed25519-speccheck project (message,
// public key, signature). RFC 8032 leaves room in how a verifier treats
// small-order and mixed-order points, non-canonical encodings and scalars
// S >= L; "accepted" is what OpenSSL 3's pure Ed25519 verification answers,
// written down so that a change of behaviour in the library shows here.
// None of these can hurt an update check whose key is the release team's own
// (never a small-order or non-canonical point); what matters is that S >= L
// is refused, so a signature cannot be altered into a second valid one.
TEST(UpdateSignature, SpeccheckEdgeCases) {
  struct Vector {
    const char* exercises;
    const char* message;
    const char* publicKey;
    const char* signature;
    bool accepted;
  };
  const Vector vectors[] = {
      {"0: S = 0 with small-order A and small-order R",
       "8c93255d71dcab10e8f379c26200f3c7bd5f09d9bc3068d3ef4edeb4853022b6",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
       "0000000000000000000000000000000000000000000000000000000000000000",
       true},
      {"1: 0 < S < L, small-order A, mixed-order R",
       "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43"
       "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
       true},
      {"2: 0 < S < L, mixed-order A, small-order R",
       "aebf3f2601a0c8c5d39cc7d8911642f740b78168218da8471772b35f9d35b9ab",
       "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"
       "8c4bd45aecaca5b24fb97bc10ac27ac8751a7dfe1baff8b953ec9f5833ca260e",
       true},
      {"3: 0 < S < L, mixed-order A and R, valid with and without the cofactor",
       "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
       "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
       "9046a64750444938de19f227bb80485e92b83fdb4b6506c160484c016cc1852f"
       "87909e14428a7a1d62e9f22f3d3ad7802db02eb2e688b6c52fcd6648a98bd009",
       true},
      {"4: mixed-order A and R, valid only with the cofactored equation",
       "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
       "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
       "160a1cb0dc9c0258cd0a7d23e94d8fa878bcb1925f2c64246b2dee1796bed512"
       "5ec6bc982a269b723e0668e540911a9a6a58921d6925e434ab10aa7940551a09",
       false},
      {"5: mixed-order A, prime-order R, cofactored only, and only without a pre-reduced 8h",
       "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
       "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
       "21122a84e0b5fca4052f5b1235c80a537878b38f3142356b2c2384ebad4668b7"
       "e40bc836dac0f71076f9abe3a53f9c03c1ceeeddb658d0030494ace586687405",
       false},
      {"6: S > L (non-canonical scalar) with prime-order A and R",
       "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
       "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
       "e96f66be976d82e60150baecff9906684aebb1ef181f67a7189ac78ea23b6c0e"
       "547f7690a0e2ddcd04d87dbc3490dc19b3b3052f7ff0538cb68afb369ba3a514",
       false},
      {"7: S much larger than L, its top bits set",
       "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
       "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
       "8ce5b96c8f26d0ab6c47958c9e68b937104cd36e13c33566acd2fe8d38aa1942"
       "7e71f98a473474f2f13f06f97c20d58cc3f54b8bd0d272f42b695dd7e89a8c22",
       false},
      {"8: non-canonical encoding of a small-order R, hashed in its reduced form",
       "9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
       "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "03be9678ac102edcd92b0210bb34d7428d12ffc5df5f37e359941266a4e35f0f",
       false},
      {"9: non-canonical encoding of a small-order R, hashed as sent",
       "9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
       "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "ca8c5b64cd208982aa38d4936621a4775aa233aa0505711d8fdcfdaa943d4908",
       false},
      {"10: non-canonical encoding of a small-order A, hashed in its reduced form",
       "e96b7021eb39c1a163b6da4e3093dcd3f21387da4cc4572be588fafae23c155b",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
       "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
       false},
      {"11: non-canonical encoding of a small-order A, hashed as sent",
       "39a591f5321bbe07fd5a23dc2f39d025d74526615746727ceefd6e82ae65c06f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
       "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
       true},
  };
  for (const auto& v : vectors) {
    auto message = decodeHex(v.message);
    ASSERT_TRUE(message) << v.exercises;
    auto r = verifyUpdateSignatureWithKey(v.publicKey, *message, v.signature);
    EXPECT_EQ(errorText(r), v.accepted ? "" : "update signature verification failed") << v.exercises;
  }
}

TEST(EmbeddedVersion, MarkersAreTheSentinelsTexts) {
  SentinelMarkers m = versionSentinelMarkers();
  EXPECT_EQ(m.prefix, kStart);
  EXPECT_EQ(m.suffix, kEnd);
  EXPECT_EQ(m.prefix.size(), 9u);
  EXPECT_EQ(m.suffix.size(), 9u);
  // Fresh buffers each time: a caller may change its copy.
  m.prefix[0] = 'X';
  EXPECT_EQ(versionSentinelMarkers().prefix, kStart);
}

TEST(EmbeddedVersion, Search) {
  const std::string v64(64, '7');
  const std::string v65(65, '7');
  struct Case {
    const char* what;
    std::string buf, want;
  };
  const Case cases[] = {
      {"empty buffer", "", ""},
      {"no sentinel", "MZ just code", ""},
      {"plain sentinel", kStart + "0.2.119" + kEnd, "0.2.119"},
      {"inside other bytes", std::string("MZ\0\x01", 4) + kStart + "1.2.3" + kEnd + std::string("\0\xff", 2),
       "1.2.3"},
      {"empty version", "x" + kStart + kEnd + "y", ""},
      {"64-byte version whole", kStart + v64 + kEnd, v64},
      {"64-byte version, more after", kStart + v64 + kEnd + "tail", v64},
      {"65-byte version", kStart + v65 + kEnd, ""},
      {"no end marker", kStart + "1.2.3 and then nothing", ""},
      {"end marker cut short by the buffer's end", kStart + "1.2.3" + kEnd.substr(0, 8), ""},
      {"start marker at the very end", "code" + kStart, ""},
      {"first sentinel malformed, a valid one later", kStart + v65 + kEnd + "pad" + kStart + "1.0.0" + kEnd, ""},
      {"first sentinel without end, a valid one beyond the window",
       kStart + std::string(80, 'z') + kStart + "1.0.0" + kEnd, ""},
      {"first sentinel empty, a valid one later", kStart + kEnd + kStart + "1.0.0" + kEnd, ""},
      {"two valid sentinels: the first counts", kStart + "1.0.0" + kEnd + kStart + "2.0.0" + kEnd, "1.0.0"},
      {"an end marker before the start marker is ignored", kEnd + "x" + kStart + "3.1" + kEnd, "3.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractEmbeddedVersion(c.buf), c.want) << c.what;
}

TEST(EmbeddedVersion, ThePlayerCarriesItsOwnVersionOnce) {
  auto exe = readFile(ostrel::testing::nativePath(OSTREL_PLAYER_BIN));
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(extractEmbeddedVersion(*exe), OSTREL_VERSION);
  // The sentinel is the only plain copy of the start marker in the file, so
  // a search can never stop at something else first.
  EXPECT_EQ(countOf(*exe, kStart), 1u);
}

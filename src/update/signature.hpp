#pragma once
// Whether a new build of the player may be installed: an Ed25519 signature
// (pure Ed25519, no pre-hashing, no context) over every byte of the new
// executable, checked against the public key pinned into this build, and the
// release version that the signed bytes carry inside them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ostrel {

// The pinned update key as the build was given it: 64 hexadecimal digits of
// a 32-byte Ed25519 public key, or empty in a development build, which then
// accepts every update unchecked.
std::string_view updatePublicKeyHex();

// Checks the file at path against the pinned key. With no key pinned it
// succeeds at once without reading the file; otherwise it reads the whole
// file ("read binary for signature verify: ..." when that fails) and checks
// the bytes as verifyUpdateSignatureBytes does.
Result<void> verifyUpdateSignature(const std::filesystem::path& path, std::string_view sigHex);

// Checks bytes already in memory against the pinned key. sigHex is 128
// hexadecimal digits in either letter case. The errors, in the order checked:
// "invalid pinned update public key", "update signature required (public key
// pinned) but none provided", "malformed update signature", "update signature
// verification failed". With no key pinned every signature text passes.
Result<void> verifyUpdateSignatureBytes(std::string_view data, std::string_view sigHex);

// The same two checks against a key given by the caller (empty: no key), for
// the release tool, which verifies with a key of its choosing.
Result<void> verifyUpdateSignatureWithKey(std::string_view keyHex, std::string_view data,
                                          std::string_view sigHex);
Result<void> verifyUpdateSignatureFileWithKey(std::string_view keyHex, const std::filesystem::path& path,
                                              std::string_view sigHex);

// The two markers around the version inside the executable, each a fresh
// 9-byte buffer built at run time, so that the executable holds the start
// marker as plain bytes in one place only: the sentinel itself.
struct SentinelMarkers {
  std::string prefix;
  std::string suffix;
};
SentinelMarkers versionSentinelMarkers();

// The version between the first start marker in buf and the end marker that
// follows it within 64 bytes; empty when there is no start marker, when no
// end marker follows in time, or when the version between them is empty.
// A later sentinel is never looked at.
std::string extractEmbeddedVersion(std::string_view buf);

// Longest version text a sentinel carries.
inline constexpr size_t kMaxEmbeddedVersion = 64;

// The bytes of a hexadecimal text in either letter case, none when its
// length is odd or a character is not a hexadecimal digit (the other way:
// hexLower in base/text.hpp).
std::optional<std::string> decodeHex(std::string_view hex);

}  // namespace ostrel

#pragma once
// What this build is: its version and its pinned update key. Both come from
// the build of each executable (one small file compiled into every program),
// so that two builds of the same libraries can differ in version or key
// without compiling the libraries twice.
#include <string_view>

namespace ostrel {

// The version of the running build, dotted numbers as released.
std::string_view buildVersion();
// The pinned update key: 64 hexadecimal digits of an Ed25519 public key, or
// empty in a development build.
std::string_view buildUpdateKeyHex();

}  // namespace ostrel

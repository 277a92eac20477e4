#pragma once
// Which machine a build runs on, read from its executable header: a signed
// build for the other system must never replace this one, since the key
// that signs releases signs both.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

// The platform this build is for and asks the service about:
// "windows-amd64" or "linux-amd64".
std::string updatePlatform();

// What an executable's header says it is: "linux-amd64" for an x86-64 ELF
// program, "windows-amd64" for an x86-64 PE program (PE32+), "" for
// anything else (another machine, a library, a truncated or unknown file).
std::string executablePlatform(std::string_view bytes);

// Succeeds when the bytes are a program for platform; otherwise one line:
// "build is for windows-amd64, not linux-amd64" or "build is not a
// linux-amd64 program".
Result<void> checkExecutablePlatform(std::string_view bytes, std::string_view platform);

}  // namespace ostrel

#pragma once
// Local paths as the file:// addresses the kiosk browser loads, and the
// content version that makes an edited page a new address.
#include <string>
#include <string_view>

namespace ostrel {

// file:// + the absolute path with backslashes as "/" and a leading "/".
// Only the bytes that would end the path part of an address ("%", "#", "?")
// are percent-encoded; nothing else is.
std::string fileUrl(std::string_view path);

// The first 4 bytes of the file's SHA-256 as 8 lower-case hex digits, or "0"
// when the file cannot be read.
std::string contentVersion(std::string_view path);

}  // namespace ostrel

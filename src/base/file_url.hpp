#pragma once
// Local paths as the file:// addresses the kiosk browser loads, and the
// content version that makes an edited page a new address.
#include <string>
#include <string_view>

namespace ostrel {

// The absolute form of path, cleaned lexically: "." elements dropped, each
// ".." removing the element before it (never the root), repeated separators
// collapsed, and no trailing separator except the root's own. Links are not
// followed. A drive path such as C:\x counts as absolute on every platform.
// The path as given when it cannot be made absolute; "" names the working
// folder.
std::string absolutePath(std::string_view path);

// file:// + absolutePath(path) with backslashes as "/" and a leading "/".
// Only the bytes that would end the path part of an address ("%", "#", "?")
// are percent-encoded; nothing else is.
std::string fileUrl(std::string_view path);

// The first 4 bytes of the file's SHA-256 as 8 lower-case hex digits, or "0"
// when the file cannot be read.
std::string contentVersion(std::string_view path);

}  // namespace ostrel

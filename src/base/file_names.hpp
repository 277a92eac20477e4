#pragma once
// Ids from the service that become part of a file name: one name inside a
// folder, never a path. An id holding a separator, a drive colon or a NUL,
// or one that is "." or "..", could reach outside the folder.
#include <string_view>

namespace ostrel {

constexpr bool safeFileNamePart(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace ostrel

#include "base/files.hpp"
#include "base/text.hpp"

namespace ostrel {

Result<void> checkFileNameId(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return fail("invalid id " + quote(id));
  return {};
}

}  // namespace ostrel

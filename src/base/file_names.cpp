#include "base/file_names.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ostrel {

Result<void> checkFileNameId(std::string_view id) {
  if (!safeFileNamePart(id)) return fail("invalid id " + quote(id));
  return {};
}

}  // namespace ostrel

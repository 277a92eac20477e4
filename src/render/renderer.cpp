#include <filesystem>

#include "base/text.hpp"
#include "render/renderer.hpp"

namespace ostrel {

std::unique_ptr<Renderer> makeRenderer(const std::string& kind, const std::string& browserPath,
                                       const std::string& cacheDir) {
  if (toLower(kind) == "chromium")
    return std::make_unique<ChromiumRenderer>(browserPath, (std::filesystem::path(cacheDir) / "chromium").string());
  return std::make_unique<ConsoleRenderer>();
}

}  // namespace ostrel

#include "base/log.hpp"
#include "base/text.hpp"
#include "render/renderer.hpp"

namespace ostrel {

Result<void> ConsoleRenderer::Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) {
  duration = boundedShowing(duration);
  say("[renderer] displaying {} for {}", htmlPath, formatDuration(duration));
  return ctx.sleep(duration);
}

}  // namespace ostrel

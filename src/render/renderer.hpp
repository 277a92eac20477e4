#pragma once
// The two ways of putting pages on the screen.
#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

class Renderer {
public:
  virtual ~Renderer() = default;
  // Shows the page at htmlPath for duration, or until ctx ends.
  virtual Result<void> Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) = 0;
  // Kiosk browser operations; the console renderer has none.
  virtual bool isChromium() const { return false; }
  virtual Result<void> EnsureRunning(const std::string& /*htmlPath*/) { return {}; }
  virtual void Stop() {}
};

// Prints what it would show and waits out the duration.
class ConsoleRenderer : public Renderer {
public:
  Result<void> Play(const Context& ctx, const std::string& htmlPath, std::chrono::seconds duration) override;
};

}  // namespace ostrel

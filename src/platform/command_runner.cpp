#include "platform/command_runner.hpp"

#include <algorithm>

#include "base/proc.hpp"

namespace ostrel {

Result<std::string> SystemRunner::runWith(const std::vector<std::string>& args, const RunOptions& options) {
  std::optional<std::chrono::milliseconds> limit = limit_;
  if (options.limit) limit = limit ? std::min(*limit, *options.limit) : *options.limit;
  return runCmdOutput(args, limit, options.withStderr);
}

CommandRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace ostrel

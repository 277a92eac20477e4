#pragma once
// Running a tool through an interface, so that what the system's logic runs
// (the device actions, the guardian's hosts, the screen query) is seen by
// tests as exact argument lists and answered from a table.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

struct RunOptions {
  // Standard error joins the output; without it, it goes nowhere (for
  // answers read from standard output alone, since an error message may
  // quote the very word looked for).
  bool withStderr = true;
  // A limit of this run's own; the runner's limit, if any, still holds.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs a tool and waits for it: args[0] is the program (looked up on the
// search path unless it names its folder), the rest its arguments; no
// console window. Errors read "%v: %s" (the run error, then the trimmed
// output); an empty list is "invalid command"; a run ended by a time limit
// carries ToolTimedOut (base/proc.hpp).
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Standard output and error together, within the runner's limit.
  Result<std::string> run(const std::vector<std::string>& args) { return runWith(args, RunOptions{}); }
  virtual Result<std::string> runWith(const std::vector<std::string>& args, const RunOptions& options) = 0;
};

// The runner of the real machine (runCmdOutput), each run within limit
// when one is given.
class SystemRunner final : public CommandRunner {
public:
  explicit SystemRunner(std::optional<std::chrono::milliseconds> limit = std::nullopt) : limit_(limit) {}
  Result<std::string> runWith(const std::vector<std::string>& args, const RunOptions& options) override;

private:
  std::optional<std::chrono::milliseconds> limit_;
};

// One runner of the real machine without a limit of its own, for the life
// of the process.
CommandRunner& systemRunner();

}  // namespace ostrel

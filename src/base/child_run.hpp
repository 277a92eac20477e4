#pragma once
// One run of a tool whose error output matters and whose standard output
// does not: the error output goes to a sink as it arrives, the run has a
// time limit, and the caller learns whether the tool started, how it ended
// and whether the limit ended it.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

struct ChildRun {
  // args[0] is the program (a path, or a name looked up on the search path).
  std::vector<std::string> args;
  // Receives the tool's error output in chunks as it arrives; may be empty.
  std::function<void(std::string_view)> errorOutput;
  // The tool is killed when it has not ended within this.
  std::chrono::milliseconds timeout{15000};
};

struct ChildExit {
  bool timedOut = false;
  // How the tool ended when that was not a clean exit: "exit status 1",
  // "signal: killed"; empty for exit status 0.
  std::string failure;
};

// Starts the tool without a console window, its standard input and output
// on the null device, waits for it to end or for the limit (then kills it
// and waits for it to have ended). An error only when it cannot be started.
Result<ChildExit> runTimedTool(const ChildRun& run);

}  // namespace ostrel

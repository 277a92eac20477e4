#pragma once
// Long-running child programs (a detector beside the player): started with
// extra environment entries and a working folder, their output going to the
// player's own standard output (and so into its log), waited for with a
// context, and killed with every process they started when it ends.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

struct ChildCommand {
  // The program (a path, or a name looked up on the search path) and its
  // arguments.
  std::vector<std::string> args;
  // "NAME=value" entries appended, in order, to this process's environment.
  std::vector<std::string> extraEnv;
  // Where the child starts; "" keeps this process's folder.
  std::string workDir;
  // After a cancellation has killed the child's tree: how long to wait for
  // the child to end before giving it up.
  std::chrono::milliseconds killGrace = std::chrono::seconds(5);
};

// Starts the child and waits for its end or for ctx's. A child that exits
// with status 0 gives no error; other ends give "exit status N" or
// "signal: <name>"; a failure to start gives "fork/exec <path>: <why>" (or
// "exec: <name>: executable file not found in $PATH"). When ctx ends first,
// the child and everything it started are killed and ctx's error is
// returned. The child's standard output and error both go to this process's
// standard output; it reads nothing.
Result<void> runChild(const Context& ctx, const ChildCommand& child);

}  // namespace ostrel

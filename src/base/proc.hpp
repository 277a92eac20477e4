#pragma once
// Running external tools: no console window, combined output, waited for.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

struct CmdResult {
  std::string output;  // standard output and error together
};

// The detail of a run that a time limit ended, so that callers can tell a
// tool that hangs (a server that never answers it) from one that failed.
struct ToolTimedOut {};

// Runs args[0] with the rest as arguments and waits for it. An empty list is
// "invalid command"; a failure to start or a non-zero exit gives "%v: %s"
// (the run error, then the trimmed output).
Result<void> runCmd(const std::vector<std::string>& args);
// Same, returning the combined output on success. Without withStderr the
// tool's error output goes nowhere, for answers read from standard output
// alone (an error message may quote the very word looked for). A tool still
// running at the timeout is killed; its error carries ToolTimedOut.
Result<std::string> runCmdOutput(const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 bool withStderr = true);

// Resolves a bare program name through PATH; a path with a slash is tested
// directly. Empty when not an executable file.
std::string lookPath(const std::string& name);

namespace win {
// CREATE_NO_WINDOW: tools the player runs never flash a console window.
inline constexpr unsigned long kCreateNoWindow = 0x08000000;

// Windows' lookup of a program along the search path alone: never the
// player's own folder nor the current one, where a planted program would be
// found first. A name with a folder part is tested as it is. Otherwise each
// folder of pathVar (";"-separated, quotes removed) that is an absolute path
// is tried in order: the name as given when it has an extension, then the
// name with each extension of pathExt (";"-separated; ".COM;.EXE;.BAT;.CMD"
// when empty). isFile says whether a file (not a folder) is at a path.
std::string searchPath(const std::string& name, const std::string& pathVar, const std::string& pathExt,
                       const std::function<bool(const std::string&)>& isFile);
}  // namespace win

}  // namespace ostrel

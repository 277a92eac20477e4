#pragma once
// The command line: options with one or two dashes, values after "=" or as
// the next argument, parsing stops at the first argument that is not an option.
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct CliOptions {
  std::string config;
  bool configGiven = false;  // named on the command line, even with the default value
  std::string installCode;
  bool version = false;
  bool guardian = false;
};

struct CliOutcome {
  enum Kind { Run, Help, Error } kind = Run;
  CliOptions options;
  std::string error;  // for Error: the first line of the complaint
};

CliOutcome parseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig);
std::string usageText(const std::string& program, const std::string& defaultConfig);

}  // namespace ostrel

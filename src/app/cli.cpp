#include "app/cli.hpp"

#include "base/text.hpp"

namespace ostrel {

namespace {

struct OptionDef {
  const char* name;
  bool boolean;
  const char* help;
};

const OptionDef kOptions[] = {
    {"config", false, "Path to config file"},
    {"guardian", true,
     "Run the privileged SYSTEM guardian pass (autologon self-heal, player-task heal, pending-update apply) and "
     "exit; registered as the OstrelGuardian scheduled task"},
    {"install-code", false, "One-time Zarnith installation code for unattended pairing"},
    {"version", true, "Print the player build version and exit"},
};

const OptionDef* findOption(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& program, const std::string& defaultConfig) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += std::string("  -") + o.name;
    if (!o.boolean) out += " string";
    out += "\n    \t";
    out += o.help;
    if (std::string(o.name) == "config" && !defaultConfig.empty()) out += " (default " + quote(defaultConfig) + ")";
    out += "\n";
  }
  return out;
}

CliOutcome parseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig) {
  CliOutcome out;
  out.options.config = defaultConfig;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.kind = CliOutcome::Error;
      out.error = "bad flag syntax: " + a;
      return out;
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      out.kind = CliOutcome::Help;
      return out;
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      out.kind = CliOutcome::Error;
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
    if (def->boolean) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          out.kind = CliOutcome::Error;
          out.error = "invalid boolean value " + quote(*value) + " for -" + name + ": parse error";
          return out;
        }
        v = *b;
      }
      (name == "version" ? out.options.version : out.options.guardian) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.kind = CliOutcome::Error;
        out.error = "flag needs an argument: -" + name;
        return out;
      }
      value = args[++i];
    }
    if (name == "config") {
      out.options.config = *value;
      out.options.configGiven = true;
    } else {
      out.options.installCode = *value;
    }
  }
  return out;
}

}  // namespace ostrel

#include <gtest/gtest.h>

#include "app/cli.hpp"

using namespace ostrel;

TEST(CommandLine, OptionFormsAndStopAtFirstNonOption) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool configGiven;
    std::string code;
    bool version, guardian;
  } cases[] = {
      {{}, "DEF", false, "", false, false},
      {{"--config", "a.json"}, "a.json", true, "", false, false},
      {{"-config=b.json"}, "b.json", true, "", false, false},
      {{"--config=DEF"}, "DEF", true, "", false, false},  // the default, but chosen explicitly
      {{"-install-code", "abc", "--version"}, "DEF", false, "abc", true, false},
      {{"--guardian", "--version=false"}, "DEF", false, "", false, true},
      {{"--version", "rest", "--bogus"}, "DEF", false, "", true, false},
      {{"--", "--version"}, "DEF", false, "", false, false},
  };
  for (const auto& c : cases) {
    auto out = parseCommandLine(c.args, "DEF");
    ASSERT_EQ(out.kind, CliOutcome::Run) << out.error;
    EXPECT_EQ(out.options.config, c.config);
    EXPECT_EQ(out.options.configGiven, c.configGiven);
    EXPECT_EQ(out.options.installCode, c.code);
    EXPECT_EQ(out.options.version, c.version);
    EXPECT_EQ(out.options.guardian, c.guardian);
  }
}

TEST(CommandLine, ErrorsAndHelp) {
  EXPECT_EQ(parseCommandLine({"-h"}, "D").kind, CliOutcome::Help);
  EXPECT_EQ(parseCommandLine({"--help"}, "D").kind, CliOutcome::Help);
  auto unknown = parseCommandLine({"--nope"}, "D");
  EXPECT_EQ(unknown.kind, CliOutcome::Error);
  EXPECT_EQ(unknown.error, "flag provided but not defined: -nope");
  auto missing = parseCommandLine({"--config"}, "D");
  EXPECT_EQ(missing.kind, CliOutcome::Error);
  EXPECT_EQ(missing.error, "flag needs an argument: -config");
  EXPECT_EQ(parseCommandLine({"--version=maybe"}, "D").kind, CliOutcome::Error);
}

TEST(CommandLine, UsageListsEveryOptionWithDefaultAndHelp) {
  std::string u = usageText("ostrel-player", "/var/lib/x/config.json");
  EXPECT_NE(u.find("-config string\n    \tPath to config file (default \"/var/lib/x/config.json\")"), std::string::npos);
  EXPECT_NE(u.find("-install-code string\n    \tOne-time Zarnith installation code for unattended pairing"),
            std::string::npos);
  EXPECT_NE(u.find("-version\n    \tPrint the player build version and exit"), std::string::npos);
  EXPECT_NE(u.find("-guardian\n    \tRun the privileged SYSTEM guardian pass"), std::string::npos);
}

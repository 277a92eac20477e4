#pragma once
// Automatic login on Linux lives in the display manager's configuration:
// LightDM's [Seat:*] autologin-user, GDM's [daemon] AutomaticLoginEnable and
// AutomaticLogin. These are the key-file helpers and the Linux host of the
// autologon heal.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guardian/autologon.hpp"

namespace ostrel::guardian {

// The value of key in [section] of a key file (the last one when repeated);
// none when absent. Lines starting with # or ; are comments.
std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key);
// text with key=value set in [section]: an existing line replaced in place,
// otherwise added after the section's last non-blank line, or a new section at the
// end. Comments and every other line are kept.
std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// A login name the guardian will act on: a POSIX user name, never root.
bool validKioskUser(std::string_view user);

struct LinuxHostOptions {
  std::filesystem::path root = "/";  // where /etc, /usr and /proc are found
  CommandRunner& runner;
  std::function<std::chrono::milliseconds()> uptime;
};
std::unique_ptr<AutologonHost> makeLinuxAutologonHost(LinuxHostOptions o);

}  // namespace ostrel::guardian

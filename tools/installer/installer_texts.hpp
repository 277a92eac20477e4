#pragma once
// The command lines of the Windows installer, and the NSIS include that
// carries them into it. The installer runs the guardian's own texts (the
// work-folder lockdown, the player's task) and a few of its own; all come
// from here, so the NSIS script never retypes one, and a test computes
// exactly what the installer must have run.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::installer {

// One argument as CommandLineToArgvW and the C runtime split it again:
// as it is when it holds no blank, tab, line feed, vertical tab or double
// quote and is not empty; otherwise in double quotes, each double quote
// inside escaped with a backslash and the backslashes before one (or before
// the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);
// The arguments quoted and joined with single blanks: the command line that
// starts args[0] with the rest.
std::string windowsCommandLine(const std::vector<std::string>& args);

// What the installation's commands depend on.
struct InstallPaths {
  std::string systemRoot;    // the SystemRoot variable ("" means C:\Windows)
  std::string installDir;    // the folder of ostrel-player.exe
  std::string dataDir;       // C:\ProgramData\OstrelPlayer
  std::string kioskAccount;  // DOMAIN\user
};

// The install folder: inheritance removed, full control for SYSTEM and
// Administrators, read and run for Users. SYSTEM runs the program in it, so
// nobody else may change it, wherever it was installed.
std::vector<std::string> icaclsInstallDirArgs(const std::string& systemRoot, const std::string& dir);
// The data folder: inheritance removed, full control for SYSTEM and
// Administrators, modify for the kiosk account, all inherited by files and
// subfolders (the player writes its configuration, cache and staging).
std::vector<std::string> icaclsDataDirArgs(const std::string& systemRoot, const std::string& dir,
                                           const std::string& account);
// A file the installation writes for the guardian or the kiosk shell:
// inheritance removed, full control for SYSTEM and Administrators, read for
// Users. Nobody else may change it.
std::vector<std::string> icaclsProtectedFileArgs(const std::string& systemRoot, const std::string& file);
// schtasks /delete of one task, without asking.
std::vector<std::string> deleteTaskArgs(const std::string& systemRoot, std::string_view task);

// A command of the installer, named for the NSIS script. With `script`, its
// last argument is a PowerShell script, whose inserted values are quoted
// for PowerShell.
struct Command {
  std::string name;
  std::vector<std::string> args;
  bool script = false;
};

// The install's commands, in the order the installer runs them. The two
// KIOSK_SHELL_ ones run only when the kiosk shell is asked for.
std::vector<Command> installCommands(const InstallPaths& paths);
// The uninstaller's commands, in order.
std::vector<Command> uninstallCommands(const std::string& systemRoot);

// The generated NSIS include: the version, one macro per command that
// builds its command line from the installer's variables, and the macros
// that build all of them.
std::string installerTextsNsh(std::string_view version);

}  // namespace ostrel::installer

#pragma once
// Starts a program for an end-to-end test, with its own environment and its
// output in files, and waits on what it prints.
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

class ChildProcess {
public:
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::filesystem::path& workDir);
  ~ChildProcess();  // kills the process when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or -signal when killed; none when still running at the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

// A fresh folder for one test, removed at the end. The name only helps a
// person find the folder of a failed run; every folder is unique anyway.
class TempDir {
public:
  explicit TempDir(const std::string& name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// An environment with PATH and HOME of this process, plus the given values.
std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra);
// The whole file; "" when it cannot be read.
std::string readAll(const std::filesystem::path& p);
// Processes whose executable is exe, other than skip (Linux, through /proc).
std::vector<long> processesRunning(const std::filesystem::path& exe, long skip = 0);
// The Linux processes of a Wine prefix (their environment names it), with
// their command lines. Wine puts a program's Windows command line in place
// of its own, one argument after another; a fork shows its parent's until
// it starts the new program.
std::map<int, std::vector<std::string>> processesOfWinePrefix(const std::filesystem::path& prefix);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> folderEntries(const std::filesystem::path& dir);
// Writes the whole file, creating its folders; with perms, sets its mode too.
void writeText(const std::filesystem::path& p, const std::string& text,
               std::optional<std::filesystem::perms> perms = std::nullopt);
// Asks cond every interval until it holds or the timeout passes; true when it
// held. The timeout only ends a test that would otherwise hang, so it is
// generous: the wait itself ends with the event.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));
// A loopback port that was free a moment ago.
int freePort();

// Sets or removes a variable of this process's environment, where the code
// under test reads it (std::getenv, and on Windows GetEnvironmentVariable
// too). On Windows an empty value removes the variable.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// The permission bits of a file on POSIX (mode & 0777); none on Windows,
// whose files have no mode bits. Throws std::filesystem::filesystem_error
// when the file does not exist, on every system.
std::optional<unsigned> fileMode(const std::filesystem::path& p);

// An IPv4 address of this machine outside 127.0.0.0/8, as text; "" when it
// has none.
std::string nonLoopbackIPv4();

// A path that the build wrote into a test program, usable by Windows calls:
// under Wine a Unix path becomes one on the drive that Wine maps to it.
// Other paths, and every path elsewhere, stay as they are.
std::string nativePath(const std::string& buildPath);

// True when a file that a reader holds open (sharing deletion) can be
// replaced by renaming another file over it: always on POSIX; on Windows it
// takes the rename with POSIX semantics (FileRenameInfoEx, Windows 10 and
// NTFS), which this probes once in the temporary folder.
bool canReplaceOpenFiles();

// True when the test runs under Wine rather than on Windows itself (always
// false elsewhere), for tests that must skip what Wine does not provide.
bool underWine();

}  // namespace ostrel::testing

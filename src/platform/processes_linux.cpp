#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/processes.hpp"

namespace ostrel::platform {

namespace {

namespace fs = std::filesystem;

std::optional<long> number(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A /proc file; a process that ends meanwhile gives "".
std::string readSmall(const fs::path& path) { return readFile(path).value_or(std::string()); }

}  // namespace

bool parseProcStat(std::string_view stat, ProcessInfo& into) {
  // "pid (comm) state ppid ..."
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const auto pid = number(trimSpace(stat.substr(0, open)));
  const std::vector<std::string> rest = splitFields(stat.substr(close + 1));
  if (!pid || rest.size() < 2) return false;
  const auto ppid = number(rest[1]);
  if (!ppid) return false;
  into.pid = *pid;
  into.ppid = *ppid;
  into.comm = std::string(stat.substr(open + 1, close - open - 1));
  return true;
}

bool parseProcStatusUids(std::string_view status, ProcessInfo& into) {
  for (const auto& line : split(status, "\n")) {
    if (!startsWith(line, "Uid:")) continue;
    // Real, effective, saved and file-system ids.
    const auto ids = splitFields(std::string_view(line).substr(4));
    if (ids.size() < 2) return false;
    const auto uid = number(ids[0]), euid = number(ids[1]);
    if (!uid || !euid) return false;
    into.uid = *uid;
    into.euid = *euid;
    return true;
  }
  return false;
}

std::vector<ProcessInfo> listProcesses(const fs::path& procRoot, ProcessDetails details) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = number(name);
    if (!pid || *pid <= 0) continue;
    std::vector<std::string> cmdline;
    const bool wantCmdline = details.cmdline || !details.withArgument.empty();
    if (wantCmdline) {
      std::string raw = readSmall(it->path() / "cmdline");
      if (!raw.empty() && raw.back() == '\0') raw.pop_back();
      if (!raw.empty()) cmdline = split(raw, std::string_view("\0", 1));
      if (!details.withArgument.empty() &&
          (cmdline.empty() || std::find(cmdline.begin() + 1, cmdline.end(), details.withArgument) == cmdline.end()))
        continue;
    }
    ProcessInfo p;
    if (!parseProcStat(readSmall(it->path() / "stat"), p) || p.pid != *pid) continue;
    if (details.cmdline) p.cmdline = std::move(cmdline);
    if (details.exe) {
      std::error_code lec;
      auto target = fs::read_symlink(it->path() / "exe", lec);
      if (!lec) p.exe = target.string();
    }
    if (details.owner) (void)parseProcStatusUids(readSmall(it->path() / "status"), p);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace ostrel::platform

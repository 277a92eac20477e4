#pragma once
// The processes of a Linux machine as /proc describes them: one reading for
// every part of the player that looks for processes (its own browser, stale
// camera and detector processes, a process tree to stop, package servicing
// under way).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

struct ProcessInfo {
  long pid = 0;
  std::string comm;                  // the kernel's short name (at most 15 bytes of the program's name)
  std::string exe;                   // target of /proc/<pid>/exe; "" when unreadable or not asked for
  std::vector<std::string> cmdline;  // arguments, argv[0] first; none for kernel threads and zombies
  long ppid = 0;
  // Real and effective user id ("Uid:" of /proc/<pid>/status); -1 when
  // unreadable or not asked for. The owner of /proc/<pid> would not do: a
  // process that is not dumpable shows as root's.
  long uid = -1;
  long euid = -1;
};

// What is read beyond the id, the parent and the short name (all three from
// /proc/<pid>/stat), each costing one more read per process.
struct ProcessDetails {
  bool cmdline = false;
  bool exe = false;
  bool owner = false;
  // When set, only the processes with this argument (whole, after argv[0])
  // on their command line, which is then read first: the others cost one
  // read each and are left out.
  std::string withArgument;
};

// Every process under procRoot, this one included, in no particular order.
// A process that ends while being read is left out, or keeps only what was
// read before it ended.
std::vector<ProcessInfo> listProcesses(const std::filesystem::path& procRoot = "/proc",
                                       ProcessDetails details = {});

// The fields of a /proc/<pid>/stat text that the listing uses; false when
// it is not one. The short name may hold spaces and parentheses, so the
// fields after it start after the last ")".
bool parseProcStat(std::string_view stat, ProcessInfo& into);
// The real and effective user id of a /proc/<pid>/status text; false when
// its "Uid:" line is missing or malformed.
bool parseProcStatusUids(std::string_view status, ProcessInfo& into);

}  // namespace ostrel::platform

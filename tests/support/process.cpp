#include "support/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {
// Names folders apart between test programs running at the same time.
unsigned long processId() {
  static const unsigned long id = std::random_device{}();
  return id;
}
}  // namespace

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<int, std::vector<std::string>> processesOfWinePrefix(const fs::path& prefix) {
  std::map<int, std::vector<std::string>> out;
  const std::string prefixEntry = std::string(1, '\0') + "WINEPREFIX=" + prefix.string() + '\0';
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if ((std::string(1, '\0') + readAll(it->path() / "environ")).find(prefixEntry) == std::string::npos) continue;
    std::vector<std::string> args;
    const std::string cmd = readAll(it->path() / "cmdline");
    for (size_t at = 0; at < cmd.size();) {
      const size_t stop = std::min(cmd.find('\0', at), cmd.size());
      if (stop > at) args.push_back(cmd.substr(at, stop - at));
      at = stop + 1;
    }
    out[pid] = std::move(args);
  }
  return out;
}

std::vector<std::string> folderEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void writeText(const fs::path& p, const std::string& text, std::optional<fs::perms> perms) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (perms) fs::permissions(p, *perms);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(interval);
  }
}

TempDir::TempDir(const std::string& name) {
  // Tests may make folders from several threads at once.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("ostrel-" + name + "-" + std::to_string(processId()) + "-" + std::to_string(++counter));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  for (const char* k : {"PATH", "HOME", "LANG", "TMPDIR"})
    if (const char* v = std::getenv(k)) env[k] = v;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace ostrel::testing

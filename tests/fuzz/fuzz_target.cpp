#include "fuzz_target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace ostrel::fuzz {

namespace {

std::map<std::string, TargetFn, std::less<>>& registry() {
  static std::map<std::string, TargetFn, std::less<>> targets;
  return targets;
}

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "ostrel-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "fuzz: cannot make a scratch folder under %s\n", base.string().c_str());
      std::abort();
    }
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

bool registerTarget(const char* name, TargetFn fn) {
  registry().emplace(name, fn);
  return true;
}

TargetFn findTarget(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string> targetNames() {
  std::vector<std::string> out;
  for (const auto& [name, fn] : registry()) out.push_back(name);
  return out;
}

const std::filesystem::path& scratchDir() {
  static Scratch scratch;
  return scratch.dir;
}

void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "fuzz: detail: %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 2000)),
                 detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel::fuzz

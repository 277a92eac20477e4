// Replays inputs through a fuzz target without libFuzzer, so that the seed
// corpora (and every crash kept among them) run in the normal and sanitizer
// builds of the test suite.
//
//   fuzz_replay <target> <file or folder>...   each file, folders recursively
//   fuzz_replay --list                          the targets' names
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

bool readAll(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& name : ostrel::fuzz::targetNames()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>... | --list\n", argv[0]);
    return 2;
  }
  auto target = ostrel::fuzz::findTarget(argv[1]);
  if (!target) {
    std::fprintf(stderr, "no fuzz target named %s (see --list)\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", p.string().c_str());
      return 2;
    }
  }
  // A corpus that is empty would pass without testing anything.
  if (files.empty()) {
    std::fprintf(stderr, "no inputs for %s\n", argv[1]);
    return 2;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string bytes;
    if (!readAll(f, bytes)) {
      std::fprintf(stderr, "%s: cannot read\n", f.string().c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", f.string().c_str(), bytes.size());
    // A copy of exactly its size, so that a read past the end is caught.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    target(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
  return 0;
}

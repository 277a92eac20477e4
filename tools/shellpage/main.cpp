// Writes the player's shell page into a folder, exactly as the player does.
#include <cstdio>
#include <filesystem>

#include "render/shell_page.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel-shellpage OUTDIR\n");
    return 2;
  }
  std::filesystem::path out = std::filesystem::path(argv[1]) / "playlist.html";
  if (auto r = ostrel::writePlaylistShell(out.string()); !r) {
    std::fprintf(stderr, "shell write error: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", out.string().c_str());
  return 0;
}

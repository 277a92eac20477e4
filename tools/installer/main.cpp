// ostrel-installer-texts: writes the NSIS include of the Windows installer,
// its command lines and the version that the Windows executable carries.
//
//   ostrel-installer-texts EXE OUT
//
// exit status: 0 written, 1 failed, 2 wrong usage
#include <cstdio>
#include <exception>
#include <string>

#include "base/files.hpp"
#include "installer_texts.hpp"
#include "update/signature.hpp"

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc != 3) {
    std::fputs("usage: ostrel-installer-texts EXE OUT\n", stderr);
    return 2;
  }
  auto exe = readFile(argv[1]);
  if (!exe) {
    std::fprintf(stderr, "ostrel-installer-texts: %s\n", exe.error().message().c_str());
    return 1;
  }
  // The uninstall entry shows the version of the very file installed.
  const std::string version = extractEmbeddedVersion(*exe);
  if (version.empty()) {
    std::fprintf(stderr, "ostrel-installer-texts: %s carries no version\n", argv[1]);
    return 1;
  }
  std::string text;
  try {
    text = installer::installerTextsNsh(version);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-installer-texts: %s\n", e.what());
    return 1;
  }
  if (auto r = writeFileAtomic(argv[2], text); !r) {
    std::fprintf(stderr, "ostrel-installer-texts: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

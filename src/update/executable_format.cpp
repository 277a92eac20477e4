#include "update/executable_format.hpp"

#include <cstdint>

namespace ostrel {

namespace {

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// ELF: 64-bit class, little-endian, a program (executable or
// position-independent executable), machine x86-64.
bool isElfAmd64(std::string_view b) {
  constexpr size_t kHeader = 64;
  if (b.size() < kHeader || b.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return false;
  if (b[4] != 2 || b[5] != 1) return false;  // ELFCLASS64, ELFDATA2LSB
  const uint16_t type = le16(b, 16);
  const uint16_t machine = le16(b, 18);
  return (type == 2 || type == 3) && machine == 62;  // ET_EXEC or ET_DYN; EM_X86_64
}

// PE: the MS-DOS stub's pointer to the "PE\0\0" header, machine AMD64, an
// executable image that is not a DLL, with a PE32+ optional header.
bool isPeAmd64(std::string_view b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
  const uint32_t pe = le32(b, 0x3c);
  // Signature (4), file header (20), the optional header's magic (2).
  if (pe < 0x40 || pe > b.size() || b.size() - pe < 26) return false;
  if (b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  const uint16_t machine = le16(b, pe + 4);
  const uint16_t characteristics = le16(b, pe + 22);
  const uint16_t magic = le16(b, pe + 24);
  const bool image = (characteristics & 0x0002) != 0;  // IMAGE_FILE_EXECUTABLE_IMAGE
  const bool dll = (characteristics & 0x2000) != 0;    // IMAGE_FILE_DLL
  return machine == 0x8664 && image && !dll && magic == 0x20b;
}

}  // namespace

std::string updatePlatform() {
#ifdef _WIN32
  return "windows-amd64";
#else
  return "linux-amd64";
#endif
}

std::string executablePlatform(std::string_view bytes) {
  if (isElfAmd64(bytes)) return "linux-amd64";
  if (isPeAmd64(bytes)) return "windows-amd64";
  return {};
}

Result<void> checkExecutablePlatform(std::string_view bytes, std::string_view platform) {
  const std::string is = executablePlatform(bytes);
  if (is == platform) return {};
  if (is.empty()) return fail("build is not a " + std::string(platform) + " program");
  return fail("build is for " + is + ", not " + std::string(platform));
}

}  // namespace ostrel

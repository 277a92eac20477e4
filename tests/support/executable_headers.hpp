#pragma once
// Executable headers for tests of code that tells which system a build is
// for: the least that makes a file an x86-64 program of each system.
#include <cstdint>
#include <string>

namespace ostrel::testing {

// The smallest headers that say "a program for x86-64": an ELF header of a
// position-independent executable, and an MS-DOS stub pointing at a PE
// header of an executable image with a PE32+ optional header.
inline std::string elfAmd64Header(uint16_t machine = 62, uint16_t type = 3) {
  std::string h(64, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = 2;  // 64-bit
  h[5] = 1;  // little-endian
  h[6] = 1;
  h[16] = static_cast<char>(type & 0xff);
  h[17] = static_cast<char>(type >> 8);
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}
inline std::string peAmd64Header(uint16_t machine = 0x8664, uint16_t characteristics = 0x0022,
                                 uint16_t magic = 0x20b) {
  std::string h(0x80 + 24 + 240, '\0');
  h[0] = 'M';
  h[1] = 'Z';
  h[0x3c] = static_cast<char>(0x80);
  h.replace(0x80, 4, std::string("PE\0\0", 4));
  auto put16 = [&h](size_t at, uint16_t v) {
    h[at] = static_cast<char>(v & 0xff);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  put16(0x80 + 4, machine);
  put16(0x80 + 20, 240);  // size of the optional header
  put16(0x80 + 22, characteristics);
  put16(0x80 + 24, magic);
  return h;
}
// The header of a program for the system these tests run on.
inline std::string hostHeader() {
#ifdef _WIN32
  return peAmd64Header();
#else
  return elfAmd64Header();
#endif
}
// ... and for the other one.
inline std::string otherHeader() {
#ifdef _WIN32
  return elfAmd64Header();
#else
  return peAmd64Header();
#endif
}

}  // namespace ostrel::testing

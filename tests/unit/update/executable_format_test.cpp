// Which system a build is for, from its header alone.
#include <gtest/gtest.h>

#include <string>

#include "update/executable_format.hpp"
#include "update_fixture.hpp"

using namespace ostrel;
using ostrel::testing::elfAmd64Header;
using ostrel::testing::peAmd64Header;

TEST(ExecutableFormat, HeadersNameTheirPlatform) {
  std::string peFarOut = peAmd64Header();
  peFarOut[0x3c] = 0x70;  // the PE header's pointer past the end of a short file
  peFarOut[0x3d] = 0x7f;
  std::string peNoSignature = peAmd64Header();
  peNoSignature[0x81] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"ELF x86-64 position-independent executable", elfAmd64Header(), "linux-amd64"},
      {"ELF x86-64 executable", elfAmd64Header(62, 2), "linux-amd64"},
      {"ELF x86-64 relocatable object", elfAmd64Header(62, 1), ""},
      {"ELF core dump", elfAmd64Header(62, 4), ""},
      {"ELF for AArch64", elfAmd64Header(183), ""},
      {"ELF 32-bit", [] { auto h = elfAmd64Header(); h[4] = 1; return h; }(), ""},
      {"ELF big-endian", [] { auto h = elfAmd64Header(); h[5] = 2; return h; }(), ""},
      {"ELF cut short", elfAmd64Header().substr(0, 20), ""},
      {"PE32+ executable for AMD64", peAmd64Header(), "windows-amd64"},
      {"PE for i386", peAmd64Header(0x14c), ""},
      {"PE for ARM64", peAmd64Header(0xaa64), ""},
      {"PE DLL for AMD64", peAmd64Header(0x8664, 0x2022), ""},
      {"PE object, not an image", peAmd64Header(0x8664, 0x0020), ""},
      {"PE32 optional header", peAmd64Header(0x8664, 0x0022, 0x10b), ""},
      {"PE pointer past the end", peFarOut, ""},
      {"PE without its signature", peNoSignature, ""},
      {"MS-DOS stub alone", std::string("MZ") + std::string(100, '\0'), ""},
      {"a script", "#!/bin/sh\necho hello\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(executablePlatform(c.bytes), c.want) << c.what;
}

TEST(ExecutableFormat, TheCheckRefusesTheOtherSystemInOneLine) {
  EXPECT_TRUE(checkExecutablePlatform(elfAmd64Header() + "code", "linux-amd64"));
  EXPECT_TRUE(checkExecutablePlatform(peAmd64Header() + "code", "windows-amd64"));
  auto pe = checkExecutablePlatform(peAmd64Header(), "linux-amd64");
  ASSERT_FALSE(pe);
  EXPECT_EQ(pe.error().message(), "build is for windows-amd64, not linux-amd64");
  auto elf = checkExecutablePlatform(elfAmd64Header(), "windows-amd64");
  ASSERT_FALSE(elf);
  EXPECT_EQ(elf.error().message(), "build is for linux-amd64, not windows-amd64");
  auto junk = checkExecutablePlatform("MZ junk", "windows-amd64");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "build is not a windows-amd64 program");
#ifdef _WIN32
  EXPECT_EQ(updatePlatform(), "windows-amd64");
#else
  EXPECT_EQ(updatePlatform(), "linux-amd64");
#endif
}

// The real player is a program for the system it was built on.
TEST(ExecutableFormat, ThePlayerItselfFitsItsPlatform) {
  auto bytes = readFile(OSTREL_PLAYER_BIN);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(executablePlatform(*bytes), updatePlatform());
}

#include "remote/keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::remote {
namespace {

TEST(VirtualKey, NamedKeysTableRowByRow) {
  struct Row {
    const char* code;
    uint16_t vk;
  } rows[] = {
      {"Enter", 0x0D},       {"NumpadEnter", 0x0D},  {"Escape", 0x1B},      {"Backspace", 0x08},
      {"Tab", 0x09},         {"Space", 0x20},        {"Delete", 0x2E},      {"Insert", 0x2D},
      {"Home", 0x24},        {"End", 0x23},          {"PageUp", 0x21},      {"PageDown", 0x22},
      {"ArrowLeft", 0x25},   {"ArrowUp", 0x26},      {"ArrowRight", 0x27},  {"ArrowDown", 0x28},
      {"ShiftLeft", 0x10},   {"ShiftRight", 0x10},   {"ControlLeft", 0x11}, {"ControlRight", 0x11},
      {"AltLeft", 0x12},     {"AltRight", 0x12},     {"MetaLeft", 0x5B},    {"MetaRight", 0x5C},
      {"Minus", 0xBD},       {"Equal", 0xBB},        {"BracketLeft", 0xDB}, {"BracketRight", 0xDD},
      {"Backslash", 0xDC},   {"Semicolon", 0xBA},    {"Quote", 0xDE},       {"Comma", 0xBC},
      {"Period", 0xBE},      {"Slash", 0xBF},        {"Backquote", 0xC0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(virtualKey(r.code, ""), r.vk) << r.code;
    // The code decides, whatever character the key gave.
    EXPECT_EQ(virtualKey(r.code, "x"), r.vk) << r.code;
    // Codes match exactly.
    EXPECT_EQ(virtualKey(std::string(r.code) + " ", ""), 0) << r.code;
  }
  EXPECT_EQ(virtualKey("enter", ""), 0);
}

TEST(VirtualKey, LettersDigitsFunctionKeysAndTheCharacterInTurn) {
  struct Case {
    const char* code;
    const char* key;
    uint16_t vk;
  } cases[] = {
      // Letters and digits by their code.
      {"KeyA", "", 0x41},
      {"KeyZ", "", 0x5A},
      {"Keya", "", 0x41},   // the character after "Key" is upper-cased
      {"KeyQ", "a", 0x51},  // the code wins over the character (a French layout)
      {"keya", "", 0},      // "Key" itself matches exactly
      {"KeyAB", "", 0},
      {"Key1", "", 0},      // not a letter, and no character to fall back on
      {"Key", "", 0},
      {"Digit0", "", 0x30},
      {"Digit9", "&", 0x39},
      {"DigitA", "", 0},
      {"Digit10", "", 0},
      // Function keys F1 to F12, written plainly.
      {"F1", "", 0x70},
      {"F9", "", 0x78},
      {"F10", "", 0x79},
      {"F12", "", 0x7B},
      {"F0", "", 0},
      {"F13", "", 0},
      {"F13", "q", 0x51},  // beyond F12 the character decides
      {"F01", "", 0},
      {"F+1", "", 0},
      {"F", "", 0},
      {"f5", "", 0},
      // The character of one byte, letters upper-cased, when the code says nothing.
      {"Numpad5", "5", 0x35},
      {"IntlRo", "z", 0x5A},
      {"", "Q", 0x51},
      {"", "0", 0x30},
      {"Unknown", "Dead", 0},  // more than one character
      {"Unknown", "\xC3\xA9", 0},  // é: two bytes
      {"Unknown", "!", 0},
      {"Unknown", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(virtualKey(c.code, c.key), c.vk) << c.code << " / " << c.key;

  // Every letter and digit code, both ways round.
  for (char l = 'A'; l <= 'Z'; ++l) {
    EXPECT_EQ(virtualKey(std::string("Key") + l, ""), static_cast<uint16_t>(l));
    EXPECT_EQ(virtualKey("", std::string(1, static_cast<char>(l - 'A' + 'a'))), static_cast<uint16_t>(l));
  }
  for (char d = '0'; d <= '9'; ++d) EXPECT_EQ(virtualKey(std::string("Digit") + d, ""), static_cast<uint16_t>(d));
  for (int f = 1; f <= 12; ++f) EXPECT_EQ(virtualKey(fmt::format("F{}", f), ""), 0x6F + f);
}

}  // namespace
}  // namespace ostrel::remote

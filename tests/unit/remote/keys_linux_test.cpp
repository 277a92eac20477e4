#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "remote/keys.hpp"

namespace ostrel::remote {
namespace {

// Checked against the X server's own names, so that a number mistyped in the
// player's table shows here.
TEST(XKeysym, EveryVirtualKeyThePlayerPlaysHasItsKeysym) {
  struct Row {
    const char* code;
    uint32_t keysym;
  } rows[] = {
      {"Enter", XK_Return},
      {"NumpadEnter", XK_Return},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Tab", XK_Tab},
      {"Space", XK_space},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowLeft", XK_Left},
      {"ArrowUp", XK_Up},
      {"ArrowRight", XK_Right},
      {"ArrowDown", XK_Down},
      {"ShiftLeft", XK_Shift_L},
      {"ShiftRight", XK_Shift_L},
      {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_L},
      {"AltLeft", XK_Alt_L},
      {"AltRight", XK_Alt_L},
      {"MetaLeft", XK_Super_L},
      {"MetaRight", XK_Super_R},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backquote", XK_grave},
      {"KeyA", XK_a},
      {"KeyM", XK_m},
      {"KeyZ", XK_z},
      {"Digit0", XK_0},
      {"Digit5", XK_5},
      {"Digit9", XK_9},
      {"F1", XK_F1},
      {"F2", XK_F2},
      {"F5", XK_F5},
      {"F11", XK_F11},
      {"F12", XK_F12},
  };
  for (const auto& r : rows) {
    const uint16_t vk = virtualKey(r.code, "");
    ASSERT_NE(vk, 0) << r.code;
    EXPECT_EQ(xKeysym(vk), r.keysym) << r.code << " (virtual key " << vk << ")";
  }
  // Codes that virtualKey never gives have none.
  for (uint16_t vk : {0x00, 0x01, 0x2F, 0x3A, 0x40, 0x5B + 2, 0x6F, 0x7C, 0xFF, 0xFFFF})
    EXPECT_EQ(xKeysym(vk), 0u) << vk;
}

}  // namespace
}  // namespace ostrel::remote

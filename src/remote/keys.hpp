#pragma once
// The keys of a remote session: the operator's browser names a key by its
// physical code ("KeyA", "Enter", "F5") and the character it gave; the
// player plays it as a Windows virtual-key code, and on Linux as the X
// keysym of that code.
#include <cstdint>
#include <string_view>

namespace ostrel::remote {

// The Windows virtual-key code of a key, 0 for one the player does not play.
// The first that applies:
//   1. code "Key" and one character whose upper case is A-Z: that letter;
//   2. code "Digit" and one digit: that digit (0x30-0x39);
//   3. the named keys: Enter, Escape, the editing and arrow keys, the
//      modifiers, the punctuation keys of a US layout;
//   4. code "F1" to "F12": VK_F1 (0x70) to VK_F12 (0x7B);
//   5. key of one byte whose upper case is A-Z, or a digit: that character;
//   6. 0.
uint16_t virtualKey(std::string_view code, std::string_view key);

// The X keysym that plays a virtual-key code from virtualKey on an X server
// (letters as their lower-case keysyms), 0 for any other code.
uint32_t xKeysym(uint16_t virtualKey);

}  // namespace ostrel::remote

#pragma once
// Telling the maintenance chords apart in the key presses an X server
// reports: Control and Shift held with Q or K, whatever the state of Caps
// Lock and Num Lock, and nothing else held.
#include <array>
#include <cstdint>
#include <optional>

namespace ostrel::kiosk {

// X11 modifier masks.
inline constexpr uint16_t kShiftMask = 1, kLockMask = 2, kControlMask = 4, kMod2Mask = 16;  // Mod2: Num Lock
inline constexpr uint16_t kChordMask = kControlMask | kShiftMask;
// A grab is made once per combination of the locks, since the server
// matches modifiers exactly.
inline constexpr std::array<uint16_t, 4> kLockVariants = {0, kLockMask, kMod2Mask, kLockMask | kMod2Mask};
// Key symbols of the letters.
inline constexpr uint32_t kKeysymQ = 0x71, kKeysymK = 0x6b;

// The hotkey id (1 exit, 2 resume) of a key press, none for anything else.
std::optional<int> chordForKeyPress(uint8_t keycode, uint16_t state, uint8_t exitKeycode, uint8_t resumeKeycode);

}  // namespace ostrel::kiosk

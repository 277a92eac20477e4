#include "kiosk/chords.hpp"

namespace ostrel::kiosk {

std::optional<int> chordForKeyPress(uint8_t keycode, uint16_t state, uint8_t exitKeycode, uint8_t resumeKeycode) {
  // Only the modifier bits count (the mouse buttons share the field).
  const uint16_t held = static_cast<uint16_t>(state & 0xff & ~(kLockMask | kMod2Mask));
  if (held != kChordMask || keycode == 0) return std::nullopt;
  if (keycode == exitKeycode) return 1;
  if (keycode == resumeKeycode) return 2;
  return std::nullopt;
}

}  // namespace ostrel::kiosk

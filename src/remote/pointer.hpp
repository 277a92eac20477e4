#pragma once
// The pointer and the wheel of a remote session, worked out before anything
// is played: where a pointer message lands on the desktop, which buttons a
// click presses, and how far the wheel turns (Windows' units, and the X
// server's button clicks).
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::remote {

// The desktop a pointer message is played on: the virtual screen that spans
// every monitor (its left and top may be negative), and the primary screen's
// size for when the virtual screen's is not known (0 or less).
struct Desktop {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int primaryWidth = 0;
  int primaryHeight = 0;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// The pixel for the fractions x and y (0 to 1, both included): 0 is the
// first pixel, 1 the last, in between rounded half away from zero. Without a
// virtual-screen width the primary screen's is used from 0 (the same for the
// height); a width or height below 2 counts as 2. A position outside 0 to 1
// (or not a number) is "invalid pointer position".
Result<ScreenPoint> pointerTarget(double x, double y, const Desktop& desktop);

// Windows' mouse-event flags for a pointer action: "down" and "up" press
// and release button 0 (left), 1 (middle) or 2 (right); any other button is
// "unsupported mouse button". Any other action only moves the pointer: 0.
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
Result<uint32_t> mouseButtonFlags(std::string_view action, int button);

// Windows' wheel amount for a browser's deltaY: the browser's down is the
// wheel's towards the user, so the sign turns; truncated towards zero and
// kept within -kMaxWheelAmount to kMaxWheelAmount. Not a number gives 0.
inline constexpr int kMaxWheelAmount = 960;
int wheelAmount(double deltaY);

// An X server turns the wheel by clicks of button 4 (up) or 5 (down).
inline constexpr int kWheelUnitsPerClick = 120;
struct WheelClicks {
  int button = 0;  // 4 up, 5 down, 0 for none
  int count = 0;

  bool operator==(const WheelClicks&) const = default;
};
// The clicks for a wheel amount: a positive amount turns up. One click per
// 120 units, to the nearest (half a click rounds up), and at least one for
// any amount but 0, so that the small steps of a touchpad still scroll.
WheelClicks wheelClicks(int amount);

}  // namespace ostrel::remote

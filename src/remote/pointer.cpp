#include "remote/pointer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ostrel::remote {

namespace {

// One axis: the first pixel and the count along it.
int64_t pointerAxis(double fraction, int start, int size) {
  const int64_t span = std::max(size, 2) - 1;
  return start + static_cast<int64_t>(std::round(fraction * static_cast<double>(span)));
}

}  // namespace

Result<ScreenPoint> pointerTarget(double x, double y, const Desktop& desktop) {
  // Written so that NaN, which compares false with everything, is refused.
  if (!(x >= 0.0 && x <= 1.0) || !(y >= 0.0 && y <= 1.0)) return fail("invalid pointer position");
  const bool haveWidth = desktop.width > 0;
  const bool haveHeight = desktop.height > 0;
  return ScreenPoint{
      static_cast<int>(pointerAxis(x, haveWidth ? desktop.left : 0, haveWidth ? desktop.width : desktop.primaryWidth)),
      static_cast<int>(pointerAxis(y, haveHeight ? desktop.top : 0, haveHeight ? desktop.height : desktop.primaryHeight)),
  };
}

Result<uint32_t> mouseButtonFlags(std::string_view action, int button) {
  const bool down = action == "down";
  if (!down && action != "up") return uint32_t{0};
  switch (button) {
    case 0: return down ? kMouseLeftDown : kMouseLeftUp;
    case 1: return down ? kMouseMiddleDown : kMouseMiddleUp;
    case 2: return down ? kMouseRightDown : kMouseRightUp;
    default: return fail("unsupported mouse button");
  }
}

int wheelAmount(double deltaY) {
  if (std::isnan(deltaY)) return 0;
  // Clamped while still a double: converting an out-of-range double to int
  // is undefined.
  const double amount = std::clamp(-deltaY, -static_cast<double>(kMaxWheelAmount), static_cast<double>(kMaxWheelAmount));
  return static_cast<int>(std::trunc(amount));
}

WheelClicks wheelClicks(int amount) {
  if (amount == 0) return {};
  // In 64 bits: the magnitude of the smallest int does not fit in an int.
  const int64_t units = std::llabs(static_cast<int64_t>(amount));
  const int64_t clicks = std::max<int64_t>(1, (units + kWheelUnitsPerClick / 2) / kWheelUnitsPerClick);
  return {amount > 0 ? 4 : 5, static_cast<int>(clicks)};
}

}  // namespace ostrel::remote

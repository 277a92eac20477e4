#include "remote/pointer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace ostrel::remote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PointerTarget, FractionsOfTheDesktopBecomePixels) {
  const Desktop fullHd{0, 0, 1920, 1080, 1920, 1080};
  // Two monitors, the second left of and above the primary one.
  const Desktop wide{-1280, -200, 3200, 1280, 1920, 1080};
  struct Case {
    const char* name;
    double x, y;
    Desktop desktop;
    ScreenPoint want;
  } cases[] = {
      {"top left", 0, 0, fullHd, {0, 0}},
      {"bottom right is the last pixel", 1, 1, fullHd, {1919, 1079}},
      {"middle", 0.5, 0.5, fullHd, {960, 540}},  // 959.5 and 539.5 round up
      {"just below a half", 0.25, 0.1, fullHd, {480, 108}},  // 479.75, 107.9
      {"virtual screen with negative origin", 0, 0, wide, {-1280, -200}},
      {"far corner of the virtual screen", 1, 1, wide, {1919, 1079}},
      {"primary's origin inside it", 0.4, 0.15625, wide, {0, 0}},  // 1279.6, 199.84375
      {"halves round away from zero", 0.5, 0.5, {0, 0, 6, 4, 0, 0}, {3, 2}},  // 2.5, 1.5
      {"no virtual width: the primary's from 0", 1, 1, {-1280, -200, 0, 1280, 1920, 1080}, {1919, 1079}},
      {"no virtual height: the primary's from 0", 1, 1, {-1280, -200, 3200, -1, 1920, 1080}, {1919, 1079}},
      {"one pixel counts as two", 1, 1, {10, 20, 1, 1, 1920, 1080}, {11, 21}},
      {"nothing known at all", 1, 0.4, {5, 5, 0, 0, 0, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    auto got = pointerTarget(c.x, c.y, c.desktop);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->x, c.want.x) << c.name;
    EXPECT_EQ(got->y, c.want.y) << c.name;
  }
}

TEST(PointerTarget, PositionsOutsideTheScreenAreRefused) {
  const Desktop fullHd{0, 0, 1920, 1080, 1920, 1080};
  struct Case {
    double x, y;
  } cases[] = {
      {1.2, 0.5}, {0.5, 1.0000001}, {-0.0001, 0.5}, {0.5, -1}, {kNaN, 0.5}, {0.5, kNaN}, {kInf, 0}, {0, -kInf},
  };
  for (const auto& c : cases) {
    auto got = pointerTarget(c.x, c.y, fullHd);
    ASSERT_FALSE(got) << c.x << ", " << c.y;
    EXPECT_EQ(got.error().message(), "invalid pointer position");
  }
}

TEST(MouseButtonFlags, DownAndUpPressAndReleaseOtherActionsOnlyMove) {
  struct Case {
    const char* action;
    int button;
    uint32_t want;
  } cases[] = {
      {"down", 0, 0x0002}, {"down", 1, 0x0020}, {"down", 2, 0x0008},
      {"up", 0, 0x0004},   {"up", 1, 0x0040},   {"up", 2, 0x0010},
      {"move", 0, 0},      {"move", 7, 0},      {"", 0, 0},
      {"Down", 0, 0},      {"click", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = mouseButtonFlags(c.action, c.button);
    ASSERT_TRUE(got) << c.action << " " << c.button;
    EXPECT_EQ(*got, c.want) << c.action << " " << c.button;
  }
  for (const char* action : {"down", "up"}) {
    for (int button : {3, -1, 4, 1000}) {
      auto got = mouseButtonFlags(action, button);
      ASSERT_FALSE(got) << action << " " << button;
      EXPECT_EQ(got.error().message(), "unsupported mouse button");
    }
  }
}

TEST(Wheel, AmountTurnsTheSignTruncatesAndClamps) {
  struct Case {
    double deltaY;
    int want;
  } cases[] = {
      {100, -100},   {-100, 100}, {53.9, -53},  {-53.9, 53}, {0.7, 0},     {-0.7, 0},
      {960, -960},   {-960, 960}, {960.9, -960}, {-5000, 960}, {5000, -960}, {1e300, -960},
      {kInf, -960},  {-kInf, 960}, {kNaN, 0},   {-kNaN, 0},  {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wheelAmount(c.deltaY), c.want) << c.deltaY;
}

TEST(Wheel, ClicksOfButtonsFourAndFive) {
  struct Case {
    int amount;
    WheelClicks want;
  } cases[] = {
      {0, {0, 0}},     {1, {4, 1}},    {-1, {5, 1}},   {59, {4, 1}},     {120, {4, 1}},   {-120, {5, 1}},
      {179, {4, 1}},   {180, {4, 2}},  {-180, {5, 2}}, {240, {4, 2}},    {960, {4, 8}},   {-960, {5, 8}},
      {std::numeric_limits<int>::min(), {5, 17895697}},
  };
  for (const auto& c : cases) {
    const WheelClicks got = wheelClicks(c.amount);
    EXPECT_EQ(got.button, c.want.button) << c.amount;
    EXPECT_EQ(got.count, c.want.count) << c.amount;
  }
  // Every amount the wheel can give keeps its direction and, past half a
  // click, its size to within half a click.
  for (int amount = -kMaxWheelAmount; amount <= kMaxWheelAmount; ++amount) {
    if (amount == 0) continue;
    const WheelClicks got = wheelClicks(amount);
    EXPECT_EQ(got.button, amount > 0 ? 4 : 5) << amount;
    if (std::abs(amount) < kWheelUnitsPerClick / 2) {
      EXPECT_EQ(got.count, 1) << amount;
    } else {
      EXPECT_LE(std::abs(got.count * kWheelUnitsPerClick - std::abs(amount)), kWheelUnitsPerClick / 2) << amount;
    }
  }
}

}  // namespace
}  // namespace ostrel::remote

#include "vision/vision_cameras.hpp"

#include <gtest/gtest.h>

namespace ostrel::vision {
namespace {

TEST(VisionCameras, ReplacesTheWholeSetAndAnswersInIdOrder) {
  VisionCameras cams;
  EXPECT_FALSE(cams.has("a"));
  EXPECT_TRUE(cams.ids().empty());

  cams.set({"lobby", "door"});
  EXPECT_TRUE(cams.has("door"));
  EXPECT_TRUE(cams.has("lobby"));
  EXPECT_FALSE(cams.has("Door"));
  EXPECT_EQ(cams.ids(), (std::vector<std::string>{"door", "lobby"}));

  cams.set({"door"});
  EXPECT_FALSE(cams.has("lobby"));
  cams.clear();
  EXPECT_FALSE(cams.has("door"));
  EXPECT_TRUE(cams.ids().empty());
}

}  // namespace
}  // namespace ostrel::vision

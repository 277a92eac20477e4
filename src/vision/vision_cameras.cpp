#include "vision/vision_cameras.hpp"

namespace ostrel::vision {

void VisionCameras::set(std::set<std::string, std::less<>> ids) {
  std::lock_guard lock(mu_);
  ids_ = std::move(ids);
}

bool VisionCameras::has(std::string_view id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::vector<std::string> VisionCameras::ids() const {
  std::lock_guard lock(mu_);
  return {ids_.begin(), ids_.end()};
}

}  // namespace ostrel::vision

#pragma once
// The cameras that have a running detector. The vision task replaces the set
// after each reconcile; the snapshot command and the poster and preview
// tasks read it to take frames from the detector instead of opening a camera
// that the detector already holds.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::vision {

class VisionCameras {
public:
  void set(std::set<std::string, std::less<>> ids);
  void clear() { set({}); }
  bool has(std::string_view id) const;
  // In id order.
  std::vector<std::string> ids() const;

private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace ostrel::vision

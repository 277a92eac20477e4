#include "vision/jpeg_shrink.hpp"

namespace ostrel::vision {

// Placeholder until the decoder and encoder are in: pictures pass unchanged.
std::string shrinkJpegIfNeeded(std::string_view jpeg) { return std::string(jpeg); }

}  // namespace ostrel::vision

#pragma once
// Camera pictures are made small enough for the service before they are
// uploaded: a picture wider than 1600 pixels is halved until it is not, and
// one larger than 700 KiB is re-encoded at falling qualities.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::vision {

inline constexpr size_t kShrinkBytes = 716800;
inline constexpr int kShrinkWidth = 1600;

// Pixels as red, green, blue and alpha bytes, row after row without gaps.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The same bytes, or a smaller JPEG; data that does not decode is returned
// as it came.
std::string shrinkJpegIfNeeded(std::string_view jpeg);

// Half the width and height, rounded down (a last odd row or column is
// dropped): each pixel the average of the 2x2 block at twice its place,
// every channel widened to 16 bits, summed and shifted right by 2.
Image halveImage(const Image& src);

// The picture's size from its header alone.
std::optional<std::pair<int, int>> jpegSize(std::string_view jpeg);
std::optional<Image> decodeJpeg(std::string_view jpeg);
// Baseline JPEG at quality (1-100) with 4:2:0 colour.
std::optional<std::string> encodeJpeg(const Image& img, int quality);

}  // namespace ostrel::vision

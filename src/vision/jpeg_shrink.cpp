#include "vision/jpeg_shrink.hpp"

#include <turbojpeg.h>

#include <memory>

namespace ostrel::vision {

namespace {

constexpr int kQualities[] = {80, 60, 45};
// 8K UHD is 33 million pixels.
constexpr uint64_t kMaxDecodePixels = 50'000'000;

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::optional<std::pair<int, int>> jpegSize(std::string_view jpeg) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h || jpeg.empty()) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.h, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space) != 0)
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{w, h};
}

std::optional<Image> decodeJpeg(std::string_view jpeg) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h || jpeg.empty()) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.h, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space) != 0)
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  // A header may claim any size up to 65535 square; past what a camera
  // makes, the picture is treated as one that does not decode rather than
  // asking for gigabytes.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxDecodePixels) return std::nullopt;
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // A picture cut short or damaged counts as one that does not decode.
  if (tjDecompress2(tj.h, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), img.rgba.data(), w, 0, h,
                    TJPF_RGBA, TJFLAG_FASTDCT) != 0)
    return std::nullopt;
  return img;
}

std::optional<std::string> encodeJpeg(const Image& img, int quality) {
  TjHandle tj(tjInitCompress());
  if (!tj.h || img.width <= 0 || img.height <= 0) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.h, img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &out, &size, TJSAMP_420, quality, 0) != 0) {
    if (out) tjFree(out);
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

// The two loops below vectorise; g++'s cost model at -O2 ("very cheap")
// never vectorises a loop whose count it cannot see, so this function asks
// for the usual one.
[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] Image halveImage(const Image& src) {
  Image dst;
  dst.width = src.width / 2;
  dst.height = src.height / 2;
  if (dst.width <= 0 || dst.height <= 0) {
    dst.width = dst.height = 0;
    return dst;
  }
  dst.rgba.resize(static_cast<size_t>(dst.width) * static_cast<size_t>(dst.height) * 4);
  const size_t srcStride = static_cast<size_t>(src.width) * 4;
  const size_t pixels = static_cast<size_t>(dst.width);
  // The two source rows summed byte by byte, for the pixels that count.
  std::vector<uint16_t> rows(pixels * 8);
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* __restrict r0 = src.rgba.data() + static_cast<size_t>(2 * y) * srcStride;
    const uint8_t* __restrict r1 = r0 + srcStride;
    uint16_t* __restrict sum = rows.data();
    uint8_t* __restrict out = dst.rgba.data() + static_cast<size_t>(y) * pixels * 4;
    for (size_t i = 0; i < pixels * 8; ++i) sum[i] = static_cast<uint16_t>(r0[i] + r1[i]);
    // A channel v widened to 16 bits is v*257; the four of a block summed
    // (s) and shifted right by 2 are 257*s/4, and back to 8 bits that is
    // 257*s >> 10. The pixel's block starts at byte 8p of the summed rows.
    for (size_t p = 0; p < pixels; ++p) {
      const uint16_t* b = sum + 8 * p;
      out[4 * p + 0] = static_cast<uint8_t>((uint32_t(b[0] + b[4]) * 257u) >> 10);
      out[4 * p + 1] = static_cast<uint8_t>((uint32_t(b[1] + b[5]) * 257u) >> 10);
      out[4 * p + 2] = static_cast<uint8_t>((uint32_t(b[2] + b[6]) * 257u) >> 10);
      out[4 * p + 3] = static_cast<uint8_t>((uint32_t(b[3] + b[7]) * 257u) >> 10);
    }
  }
  return dst;
}

std::string shrinkJpegIfNeeded(std::string_view jpeg) {
  if (jpeg.size() <= kShrinkBytes) {
    auto size = jpegSize(jpeg);
    if (!size || size->first <= kShrinkWidth) return std::string(jpeg);
  }
  auto img = decodeJpeg(jpeg);
  if (!img) return std::string(jpeg);
  while (img->width > kShrinkWidth) *img = halveImage(*img);
  std::optional<std::string> last;
  for (int q : kQualities) {
    last = encodeJpeg(*img, q);
    if (!last) return std::string(jpeg);
    if (last->size() <= kShrinkBytes) return std::move(*last);
  }
  return std::move(*last);
}

}  // namespace ostrel::vision

#include "remote/jpeg_stream.hpp"

#include <cstdint>

namespace ostrel::remote {

Result<std::string> readRemoteJPEG(BufferedByteReader& reader) {
  // Up to the start marker: only the byte before the current one matters.
  uint8_t prev = 0;
  for (;;) {
    auto b = reader.readByte();
    if (!b) return fail(std::move(b.error()));
    if (prev == 0xFF && *b == 0xD8) break;
    prev = *b;
  }

  std::string picture;
  picture.reserve(kRemoteFrameReserve);
  picture.push_back(static_cast<char>(0xFF));
  picture.push_back(static_cast<char>(0xD8));
  for (;;) {
    auto b = reader.readByte();
    if (!b) return fail(std::move(b.error()));
    picture.push_back(static_cast<char>(*b));
    if (picture.size() > kMaxRemoteFrame) return fail("remote frame exceeds size limit");
    if (*b == 0xD9 && static_cast<uint8_t>(picture[picture.size() - 2]) == 0xFF) return picture;
  }
}

}  // namespace ostrel::remote

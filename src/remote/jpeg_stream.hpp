#pragma once
// The pictures of a Motion JPEG byte stream (ffmpeg writing one JPEG after
// another to a pipe), cut apart at their start and end markers.
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "remote/byte_reader.hpp"

namespace ostrel::remote {

// A picture larger than this is refused before its end marker arrives, so
// that a stream without end markers cannot take the player's memory.
inline constexpr size_t kMaxRemoteFrame = 3145728;
// Room a picture's buffer starts with: most screen pictures fit without
// the buffer growing.
inline constexpr size_t kRemoteFrameReserve = 262144;

// The next whole picture of the stream, in a buffer of its own, from its
// FF D8 to its FF D9 (both included); bytes before an FF D8 are skipped. A
// picture that passes kMaxRemoteFrame bytes before its end gives "remote
// frame exceeds size limit" (the rest of it is still in the stream). The
// reader's error (the end of the stream) is returned as it is, also in the
// middle of a picture. Each call goes on where the last one ended.
Result<std::string> readRemoteJPEG(BufferedByteReader& reader);

}  // namespace ostrel::remote

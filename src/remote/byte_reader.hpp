#pragma once
// Bytes from a stream that arrives in pieces of any size (a child's output
// pipe, a test's scripted chunks), taken one at a time through a buffer so
// that the source is asked for large reads only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace ostrel::remote {

// The end of a stream: the read error of a source that has nothing more.
struct EndOfStream {};
Error endOfStreamError();

class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Some bytes into the start of buf (at most buf.size(), which is never 0):
  // how many, or the error that ended the stream (endOfStreamError() at its
  // end). A read of 0 bytes counts as the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

// The buffer between a remote session and ffmpeg's output.
inline constexpr size_t kRemoteReadBuffer = 131072;

// Reads its source through a buffer of the given size and hands its bytes
// out one at a time. After an error every later read gives the same error:
// a stream that ended or failed is not asked again.
class BufferedByteReader {
public:
  explicit BufferedByteReader(ByteSource& source, size_t bufferSize = kRemoteReadBuffer);

  Result<uint8_t> readByte();

private:
  ByteSource& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::optional<Error> failed_;
};

}  // namespace ostrel::remote

#include "remote/byte_reader.hpp"

#include <algorithm>

namespace ostrel::remote {

Error endOfStreamError() { return Error::withDetail("end of stream", EndOfStream{}); }

BufferedByteReader::BufferedByteReader(ByteSource& source, size_t bufferSize)
    : source_(source), buf_(std::max<size_t>(bufferSize, 1)) {}

Result<uint8_t> BufferedByteReader::readByte() {
  if (pos_ == end_) {
    if (failed_) return fail(*failed_);
    auto n = source_.read(buf_);
    if (!n || *n == 0) {
      failed_ = n ? endOfStreamError() : std::move(n.error());
      return fail(*failed_);
    }
    pos_ = 0;
    end_ = std::min(*n, buf_.size());
  }
  return buf_[pos_++];
}

}  // namespace ostrel::remote

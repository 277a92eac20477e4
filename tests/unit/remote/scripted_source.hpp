#pragma once
// A byte source that hands out the chunks it was given, one per read (a
// chunk larger than the read's room goes out over several reads), then its
// closing error; it records the room of every read it was asked for.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "remote/byte_reader.hpp"

namespace ostrel::remote::testing {

class ScriptedSource : public ByteSource {
public:
  explicit ScriptedSource(std::vector<std::string> chunks, Error end = endOfStreamError())
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    asked.push_back(buf.size());
    if (chunks_.empty()) return fail(end_);
    std::string& chunk = chunks_.front();
    const size_t n = std::min(buf.size(), chunk.size());
    std::memcpy(buf.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }

  std::vector<size_t> asked;

private:
  std::deque<std::string> chunks_;
  Error end_;
};

}  // namespace ostrel::remote::testing

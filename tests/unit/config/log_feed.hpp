#pragma once
// The log reader over a real pipe of the system the tests run on: each
// system's tests define feed() with its own kind of pipe and the reading the
// capture does there.
#include <string>
#include <utility>
#include <vector>

#include "config/log_capture.hpp"

namespace ostrel::testing {

// Keeps every chunk offered for echoing.
struct Recorder : EchoSink {
  std::vector<std::string> chunks;
  void offer(std::string c) override { chunks.push_back(std::move(c)); }
};

// Writes text into a pipe from another thread, closes it, and reads it into
// ring (and echo, when given) until the end of input.
void feed(const std::string& text, LogRing& ring, Recorder* echo = nullptr);

}  // namespace ostrel::testing

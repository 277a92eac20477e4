#pragma once
// The player has no log file: it captures its own standard output, keeps the
// newest lines in memory for the logs command, and echoes everything to the
// original standard output.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel {

class LogRing {
public:
  static constexpr size_t kMaxLines = 500;
  static constexpr size_t kMaxLineBytes = 8192;

  void add(std::string_view line);
  // All lines joined by "\n", no line end after the last; "" when empty.
  std::string snapshot() const;

private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The process-wide ring.
LogRing& logBuffer();

// Puts a pipe over standard output and starts the reader and echo tasks. On
// failure capture stays off and output goes straight to the console.
void initLogCapture();
// Puts the original standard output back and waits briefly until everything
// captured so far has been stored and echoed (for a clean exit).
void flushLogCapture();

// Reads fd until end of input, storing each line in ring and offering the raw
// chunks to echo (which may refuse them when it is full). Exposed for tests.
class EchoSink {
public:
  virtual ~EchoSink() = default;
  virtual void offer(std::string chunk) = 0;
};
void readLogLines(int fd, LogRing& ring, EchoSink* echo, size_t bufferSize = 65536);

}  // namespace ostrel

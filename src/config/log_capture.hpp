#pragma once
// The player has no log file: it captures its own standard output, keeps the
// newest lines in memory for the logs command, and echoes everything to the
// original standard output.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
// Bounded queue of chunks for the console; offers never wait, and chunks that
// find it full are not echoed (they are still stored).
class LogEchoQueue : public EchoSink {
public:
  static constexpr size_t kCapacity = 256;
  void offer(std::string chunk) override;
  void close();
  // Writes chunks in order until closed and drained.
  void run(const std::function<void(const std::string&)>& write);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

void readLogLines(int fd, LogRing& ring, EchoSink* echo, size_t bufferSize = 65536);
// The same over any source: readSome returns the bytes read, 0 at the end of
// input, below 0 on an error. Reading goes on after an error (after a short,
// growing pause), so one failed read never silences the log; only the end of
// input stops it.
void readLogChunks(const std::function<long(char*, size_t)>& readSome, LogRing& ring, EchoSink* echo,
                   size_t bufferSize = 65536);

}  // namespace ostrel

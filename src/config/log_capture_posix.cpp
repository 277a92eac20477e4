#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/real_stdout.hpp"
#include "config/log_capture.hpp"

namespace ostrel {

void LogRing::add(std::string_view line) {
  std::string s(line.substr(0, std::min(line.size(), kMaxLineBytes)));
  if (line.size() > kMaxLineBytes) s += "...[truncated]";
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(s));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string LogRing::snapshot() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

LogRing& logBuffer() {
  static LogRing ring;
  return ring;
}

namespace {

void storeChunk(std::string& chunk, LogRing& ring, EchoSink* echo) {
  if (chunk.empty()) return;
  if (echo) echo->offer(chunk);
  size_t end = chunk.size();
  while (end > 0 && (chunk[end - 1] == '\n' || chunk[end - 1] == '\r')) --end;
  ring.add(std::string_view(chunk).substr(0, end));
  chunk.clear();
}

}  // namespace

void readLogLines(int fd, LogRing& ring, EchoSink* echo, size_t bufferSize) {
  // Like a buffered line reader: a chunk ends at a line feed or when the
  // buffer is full, so an overlong line is stored as several entries.
  std::vector<char> buf(bufferSize);
  size_t have = 0;
  std::string chunk;
  for (;;) {
    // Hand out every complete line (or full buffer) already held.
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(buf.data(), '\n', have));
      size_t take = 0;
      if (nl) take = static_cast<size_t>(nl - buf.data()) + 1;
      else if (have == buf.size()) take = have;
      if (take == 0) break;
      chunk.assign(buf.data(), take);
      storeChunk(chunk, ring, echo);
      std::memmove(buf.data(), buf.data() + take, have - take);
      have -= take;
    }
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > 0) {
    chunk.assign(buf.data(), have);
    storeChunk(chunk, ring, echo);
  }
}

namespace {

// Bounded queue of chunks for the console; offers never wait.
class EchoQueue : public EchoSink {
public:
  static constexpr size_t kCapacity = 256;
  void offer(std::string chunk) override {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= kCapacity) return;
      q_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Runs until closed and drained.
  void run(int out) {
    for (;;) {
      std::string c;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
        if (q_.empty()) return;
        c = std::move(q_.front());
        q_.pop_front();
      }
      size_t off = 0;
      while (off < c.size()) {
        ssize_t n = ::write(out, c.data() + off, c.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a broken console is ignored
        off += static_cast<size_t>(n);
      }
    }
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  bool echoDone = false;
  EchoQueue echo;
  int original = -1;
};

Capture* gCapture = nullptr;

}  // namespace

void initLogCapture() {
  if (gCapture) return;
  int original = ::dup(STDOUT_FILENO);
  if (original < 0) return;
  ::fcntl(original, F_SETFD, FD_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(original);
    return;
  }
  if (::dup2(fds[1], STDOUT_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(original);
    return;
  }
  ::close(fds[1]);
  setRealStdoutFd(original);
  // Lives for the process: the tasks below use it until exit.
  auto* cap = new Capture();
  cap->original = original;
  gCapture = cap;
  std::thread([cap] {
    cap->echo.run(cap->original);
    std::lock_guard lk(cap->mu);
    cap->echoDone = true;
    cap->cv.notify_all();
  }).detach();
  int readFd = fds[0];
  std::thread([cap, readFd] {
    readLogLines(readFd, logBuffer(), &cap->echo);
    ::close(readFd);
    cap->echo.close();
    std::lock_guard lk(cap->mu);
    cap->readerDone = true;
    cap->cv.notify_all();
  }).detach();
}

void flushLogCapture() {
  Capture* cap = gCapture;
  if (!cap) return;
  // Closing our end of the pipe lets the reader see the end of input once
  // every other writer (children that inherited it) is gone too.
  ::dup2(cap->original, STDOUT_FILENO);
  std::unique_lock lk(cap->mu);
  cap->cv.wait_for(lk, std::chrono::seconds(2), [&] { return cap->readerDone && cap->echoDone; });
}

}  // namespace ostrel

#include "config/log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/context.hpp"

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

void readLogChunks(const std::function<long(char*, size_t)>& readSome, LogRing& ring, EchoSink* echo,
                   size_t bufferSize) {
  // Like a buffered line reader: a chunk ends at a line feed or when the
  // buffer is full, so an overlong line is stored as several entries.
  std::vector<char> buf(bufferSize);
  size_t have = 0;
  std::string chunk;
  auto pause = std::chrono::milliseconds(5);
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
    long n = readSome(buf.data() + have, buf.size() - have);
    if (n == 0) break;
    if (n < 0) {
      (void)Context::background().sleep(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    have += static_cast<size_t>(n);
  }
  if (have > 0) {
    chunk.assign(buf.data(), have);
    storeChunk(chunk, ring, echo);
  }
}

void LogEchoQueue::offer(std::string chunk) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= kCapacity) return;
    q_.push_back(std::move(chunk));
  }
  cv_.notify_all();
}

void LogEchoQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void LogEchoQueue::run(const std::function<void(const std::string&)>& write) {
  for (;;) {
    std::string c;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
      if (q_.empty()) return;
      c = std::move(q_.front());
      q_.pop_front();
    }
    write(c);
  }
}

}  // namespace ostrel

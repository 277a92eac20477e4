// The POSIX pipe under the log reader: readLogLines on a descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "log_feed.hpp"

namespace ostrel::testing {

void feed(const std::string& text, LogRing& ring, Recorder* echo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::jthread writer([&] {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  readLogLines(fds[0], ring, echo);
  writer.join();
  ::close(fds[0]);
}

}  // namespace ostrel::testing

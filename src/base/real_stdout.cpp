#include "base/real_stdout.hpp"

#include <atomic>

namespace ostrel {

namespace {
std::atomic<int> gRealStdout{1};
}

int realStdoutFd() { return gRealStdout.load(); }
void setRealStdoutFd(int fd) { gRealStdout.store(fd); }

}  // namespace ostrel

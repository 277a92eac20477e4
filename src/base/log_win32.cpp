#include <io.h>

#include <string>

#include "base/log.hpp"

namespace ostrel {

// Descriptor 1 of the C runtime, which log capture points at its pipe.
void printLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  size_t off = 0;
  while (off < buf.size()) {
    int n = _write(1, buf.data() + off, static_cast<unsigned>(buf.size() - off));
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace ostrel

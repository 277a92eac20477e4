#pragma once
// Every message is one whole line on standard output, written in one write so
// that lines of different tasks never interleave.
#include <fmt/format.h>

#include <string_view>

namespace ostrel {

void printLine(std::string_view line);

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  printLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ostrel

#pragma once
// The lines a component prints through its output function, kept for a
// test to wait on and read; the function may be called from any thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ostrel::testing {

class PrintedLines {
public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : all())
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> containing(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : all())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until exactly this line was printed.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return has(line); }, limit);
  }
  // Waits until a line holding text was printed.
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return !containing(text).empty(); }, limit);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : all()) out += "\n  " + l;
    return out;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::testing

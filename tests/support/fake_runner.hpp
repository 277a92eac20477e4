#pragma once
// A command runner for tests: keeps every argument list it is given (and
// how it was asked to run it) and answers from a table, so that a test sees
// exactly which tools the code under test runs and decides what they say.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"

namespace ostrel::testing {

class FakeRunner : public CommandRunner {
public:
  using Args = std::vector<std::string>;
  // What the table's keys are compared with.
  enum class KeyBy {
    CommandLine,   // the arguments joined by single spaces
    LastArgument,  // the last argument (a value name, a script)
  };

  explicit FakeRunner(KeyBy keyBy = KeyBy::CommandLine) : keyBy_(keyBy) {}

  // Answers in order before anything else, each once.
  std::deque<Result<std::string>> queued;
  // Answers by key, as often as asked.
  std::map<std::string, Result<std::string>> answers;
  // When none answers: the runner behind this one (the real machine's,
  // say), or else this answer.
  CommandRunner* passTo = nullptr;
  Result<std::string> otherwise = std::string();

  // Every argument list, and the options it was run with, in order.
  std::vector<Args> calls;
  std::vector<RunOptions> options;

  static std::string joined(const Args& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  void reply(std::string out) { queued.emplace_back(std::move(out)); }
  void failWith(std::string message) { queued.emplace_back(fail(std::move(message))); }

  Result<std::string> runWith(const Args& args, const RunOptions& opts) override {
    calls.push_back(args);
    options.push_back(opts);
    if (!queued.empty()) {
      auto r = std::move(queued.front());
      queued.pop_front();
      return r;
    }
    const std::string key = keyBy_ == KeyBy::CommandLine ? joined(args) : (args.empty() ? "" : args.back());
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (passTo != nullptr) return passTo->runWith(args, opts);
    return otherwise;
  }

private:
  KeyBy keyBy_;
};

}  // namespace ostrel::testing

#pragma once
// A child program whose standard output is read while it runs: ffmpeg
// writing one picture after another to a pipe. It is killed with every
// process it started when its context ends or kill() is called, so that a
// reader blocked on its output sees the end of the stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

class PipedChild {
public:
  // Starts args[0] (a path, or a name looked up on the search path) without
  // a console window, its standard input and error on the null device and
  // its standard output on a pipe. The failure to start reads as runChild's
  // ("fork/exec <path>: <why>", "exec: <name>: executable file not found").
  static Result<std::unique_ptr<PipedChild>> start(const Context& ctx, const std::vector<std::string>& args);
  // Kills the child when it still runs and waits for it.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Some of the output into buf (never empty): how many bytes, 0 once the
  // child has closed its output (it ended, or was killed). One reader at a
  // time.
  Result<size_t> read(std::span<uint8_t> buf);
  // Kills the child and what it started. Safe from any thread, any number of
  // times, also after it ended.
  void kill();
  // Waits for the child to end: no error for exit status 0, else "exit
  // status N" or "signal: <name>". Later calls give the same answer.
  Result<void> wait();

  struct Impl;

private:
  explicit PipedChild(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::optional<Context::Registration> onCtxDone_;
};

}  // namespace ostrel

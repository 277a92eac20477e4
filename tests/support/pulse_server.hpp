#pragma once
// A PulseAudio server of the test's own, with one null sink, on a socket in
// the test's folder. Clients reach it through PULSE_SERVER=server().
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/proc.hpp"
#include "support/process.hpp"

namespace ostrel::testing {

class PulseServer {
public:
  explicit PulseServer(const std::filesystem::path& dir) : socket_((dir / "native").string()) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "--use-pid-file=no", "--log-target=stderr", "-L",
                                 "module-null-sink sink_name=test", "-L",
                                 "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"},
        baseEnv({{"HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}}), dir);
  }
  ~PulseServer() { stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  static bool installed() { return std::filesystem::exists("/usr/bin/pulseaudio") && !lookPath("pactl").empty(); }
  std::string server() const { return "unix:" + socket_; }
  // Until the server takes the first client.
  bool waitReady() {
    return eventually(
               [&] {
                 if (proc_->waitExit(std::chrono::milliseconds(0))) return true;  // gave up: no point waiting
                 return std::filesystem::exists(socket_) &&
                        runCmdOutput({"pactl", "--server", server(), "info"}).has_value();
               },
               std::chrono::seconds(60), std::chrono::milliseconds(50)) &&
           !proc_->waitExit(std::chrono::milliseconds(0));
  }
  // The default sink's volume line as pactl prints it.
  std::string sinkVolume() const {
    auto out = runCmdOutput({"pactl", "--server", server(), "get-sink-volume", "@DEFAULT_SINK@"});
    return out ? *out : "(failed: " + out.error().message() + ")";
  }
  void stop() {
    proc_->signal(SIGTERM);
    if (!proc_->waitExit(std::chrono::seconds(10))) proc_->signal(SIGKILL);
    proc_->waitExit(std::chrono::seconds(10));
  }
  std::string log() const { return proc_->err(); }

private:
  std::string socket_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace ostrel::testing

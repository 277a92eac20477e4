#pragma once
// Remote support: the dashboard starts a session with a command, the player
// fetches the session's credential, opens a WebSocket to the service's relay,
// streams the desktop as JPEG pictures captured by ffmpeg and plays the
// operator's pointer and keyboard input on this machine. One session at a
// time: a new start replaces the running one, and a session ends by itself at
// its expiry. Sessions do not end with the player's run; the component's end
// (the process's) ends them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/command_call.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/service.hpp"
#include "base/websocket_client.hpp"
#include "config/config_store.hpp"
#include "remote/input.hpp"

namespace ostrel::remote {

inline constexpr std::string_view kRemoteSupportStartType = "REMOTE_SUPPORT_START";
inline constexpr Duration kRelayHandshakeLimit = std::chrono::seconds(12);
inline constexpr std::string_view kRemoteSubprotocol = "zarnith-remote";
// The largest message read from the relay before the connection is given up.
// Input messages above kMaxRemoteInputMessage are read and ignored; this
// only bounds the memory one message can take.
inline constexpr size_t kRelayReadLimit = 16 * 1024 * 1024;

// The relay's address for a session: the player socket of the service at
// apiBaseUrl, with the session id and the device token as query values.
std::string remoteRelayAddress(std::string_view apiBaseUrl, std::string_view sessionId,
                               std::string_view deviceToken);

// One open connection to the relay (a WebSocket, or a test's stand-in).
// Writes from several threads go one after another; close() from any thread
// ends a read or write under way.
class RelayConnection {
public:
  virtual ~RelayConnection() = default;
  virtual Result<void> writeText(std::string_view text) = 0;
  virtual Result<void> writeBinary(std::string_view bytes) = 0;
  virtual Result<WebSocketMessage> read() = 0;
  virtual void close() = 0;
};

using RelayDial = std::function<Result<std::unique_ptr<RelayConnection>>(
    const Context& ctx, const std::string& address, Duration handshakeLimit,
    const std::vector<std::string>& subprotocols)>;
// Dials with the WebSocket client.
RelayDial webSocketRelayDial();

// Receives one desktop picture; an error ends the capture.
using PictureSink = std::function<Result<void>(std::string picture)>;

struct RemoteSupportDeps {
  const ApiClient& client;
  // The service's address.
  ConfigStore& config;
  std::function<std::optional<std::string>()> usableToken;
  std::function<void(const std::string&)> invalidateToken;
  // The ffmpeg to capture with; "" when the machine has none.
  std::function<std::string()> ffmpegBin;
  // The machine's pointer and keyboard, opened once per session (on the
  // session's reader thread).
  std::function<Result<std::unique_ptr<RemoteInputSink>>()> openInput;
  const Clock& clock;
  // The relay's dial; the WebSocket client's when unset.
  RelayDial dial;
  // The desktop's pictures; ffmpeg's (streamRemoteDesktop) when unset.
  std::function<Result<void>(const Context&, const PictureSink&)> streamDesktop;
};

class RemoteSupport {
public:
  explicit RemoteSupport(RemoteSupportDeps deps);
  // Ends the running session and waits for its tasks.
  ~RemoteSupport();
  RemoteSupport(const RemoteSupport&) = delete;
  RemoteSupport& operator=(const RemoteSupport&) = delete;

  // The command's row: checks the payload, fetches the credential, starts
  // the session and reports it as connecting.
  CommandHandler commandRow();

  // Starts a session task (replacing the running session) and returns.
  void startRemoteSupport(const std::string& sessionId, const std::string& playerToken, TimePoint expiresAt);
  // One session, from the dial to its end: no error when the session ended
  // (expired or replaced), else why it stopped.
  Result<void> runRemoteSupport(const Context& ctx, const std::string& sessionId, const std::string& playerToken);
  // Runs ffmpeg over the desktop and hands every picture to send.
  Result<void> streamRemoteDesktop(const Context& ctx, const PictureSink& send);

  // The number of the latest session (0 before the first).
  uint64_t generation() const;
  // Whether a session is running (started and not yet ended).
  bool sessionRunning() const;

private:
  RemoteSupportDeps d_;
  mutable std::mutex remoteSupportMu_;
  std::function<void()> remoteSupportCancel_;
  uint64_t remoteSupportGeneration_ = 0;
  // Last: the session tasks use everything above.
  TaskGroup tasks_;
};

}  // namespace ostrel::remote

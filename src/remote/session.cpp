#include "remote/session.hpp"

#include <utility>

#include "api/api_error.hpp"
#include "api/websocket.hpp"
#include "base/child_pipe.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "remote/byte_reader.hpp"
#include "remote/capture.hpp"
#include "remote/jpeg_stream.hpp"

namespace ostrel::remote {

namespace {

// The WebSocket client behind the relay interface.
class WebSocketRelay final : public RelayConnection {
public:
  explicit WebSocketRelay(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  Result<void> writeText(std::string_view text) override { return ws_->writeText(text); }
  Result<void> writeBinary(std::string_view bytes) override { return ws_->writeBinary(bytes); }
  Result<WebSocketMessage> read() override { return ws_->read(); }
  void close() override { ws_->close(); }

private:
  std::unique_ptr<WebSocket> ws_;
};

// ffmpeg's standard output as a byte stream; its end is the end of the
// stream.
class ChildOutput final : public ByteSource {
public:
  explicit ChildOutput(PipedChild& child) : child_(child) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = child_.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(endOfStreamError());
    return *n;
  }

private:
  PipedChild& child_;
};

// A payload value that is a string; anything else counts as missing.
std::string payloadText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// What the session task waits for: the first of the capture's and the
// reader's results. Each task delivers once and never waits to do so.
struct SessionResults {
  std::mutex mu;
  std::optional<Error> first;  // the first result that arrived, already worded

  void deliver(Error e) {
    std::lock_guard lk(mu);
    if (!first) first = std::move(e);
  }
};

Json statusConnected() { return Json{{"type", "status"}, {"state", "connected"}}; }

}  // namespace

std::string remoteRelayAddress(std::string_view apiBaseUrl, std::string_view sessionId,
                               std::string_view deviceToken) {
  return wsURLFromAPI(apiBaseUrl, "/ws/remote/player?" + encodeQuery({{"sessionId", std::string(sessionId)},
                                                                       {"token", std::string(deviceToken)}}));
}

RelayDial webSocketRelayDial() {
  return [](const Context& ctx, const std::string& address, Duration limit,
            const std::vector<std::string>& subprotocols) -> Result<std::unique_ptr<RelayConnection>> {
    WebSocketOptions opts;
    opts.maxMessageBytes = kRelayReadLimit;
    auto ws = WebSocket::dial(ctx, address, limit, subprotocols, opts);
    if (!ws) return fail(ws.error());
    return std::unique_ptr<RelayConnection>(std::make_unique<WebSocketRelay>(std::move(*ws)));
  };
}

RemoteSupport::RemoteSupport(RemoteSupportDeps deps) : d_(std::move(deps)) {
  if (!d_.dial) d_.dial = webSocketRelayDial();
  if (!d_.streamDesktop)
    d_.streamDesktop = [this](const Context& ctx, const PictureSink& send) { return streamRemoteDesktop(ctx, send); };
}

RemoteSupport::~RemoteSupport() {
  {
    std::lock_guard lk(remoteSupportMu_);
    if (remoteSupportCancel_) remoteSupportCancel_();
  }
  tasks_.join();
}

uint64_t RemoteSupport::generation() const {
  std::lock_guard lk(remoteSupportMu_);
  return remoteSupportGeneration_;
}

bool RemoteSupport::sessionRunning() const {
  std::lock_guard lk(remoteSupportMu_);
  return static_cast<bool>(remoteSupportCancel_);
}

CommandHandler RemoteSupport::commandRow() {
  return [this](CommandCall& c) {
    const std::string sessionId = payloadText(c.payload, "sessionId");
    const std::string expiresText = payloadText(c.payload, "expiresAt");
    if (sessionId.empty() || expiresText.empty()) {
      c.error = "remote support session credentials missing";
      return;
    }
    auto expiresAt = parseRfc3339(expiresText);
    if (!expiresAt || *expiresAt <= d_.clock.now()) {
      c.error = "remote support session is invalid or expired";
      return;
    }
    auto cred = d_.client.GetRemoteSupportToken(c.token, sessionId);
    if (!cred) {
      if (isAuthError(cred.error()) && d_.invalidateToken) d_.invalidateToken("remote support token auth failed");
      c.error = cred.error().message();
      return;
    }
    if (cred->playerToken.empty()) {
      c.error = "remote support token missing";
      return;
    }
    startRemoteSupport(sessionId, cred->playerToken, *expiresAt);
    c.result["sessionId"] = sessionId;
    c.result["expiresAt"] = expiresText;
    c.result["connecting"] = true;
  };
}

void RemoteSupport::startRemoteSupport(const std::string& sessionId, const std::string& playerToken,
                                       TimePoint expiresAt) {
  // The expiry is a wall time; the session's context ends on the steady
  // clock, the same span from now.
  const auto left = std::max<Duration>(Duration::zero(),
                                       std::chrono::duration_cast<Duration>(expiresAt - d_.clock.now()));
  // Not derived from the player's run: a session outlives a run that ends.
  Context session = Context::background(d_.clock).withDeadline(d_.clock.after(left));
  uint64_t generation = 0;
  {
    std::lock_guard lk(remoteSupportMu_);
    if (remoteSupportCancel_) remoteSupportCancel_();
    generation = ++remoteSupportGeneration_;
    remoteSupportCancel_ = [session] { session.cancel(); };
  }
  const bool started = tasks_.spawn([this, session, generation, sessionId, playerToken] {
    auto r = runRemoteSupport(session, sessionId, playerToken);
    // An expired or replaced session is no failure.
    if (!r && !session.done()) {
      const std::string reason = r.error().message();
      say("remote support: {}", reason);
      if (auto token = d_.usableToken ? d_.usableToken() : std::nullopt) {
        auto rep = d_.client.ReportRemoteSupportFailure(*token, sessionId, reason);
        if (!rep) {
          if (isAuthError(rep.error())) {
            if (d_.invalidateToken) d_.invalidateToken("remote support failure report auth failed");
          } else {
            say("remote support failure report error: {}", rep.error().message());
          }
        }
      }
    }
    {
      std::lock_guard lk(remoteSupportMu_);
      // A newer session keeps its cancel function.
      if (remoteSupportGeneration_ == generation) remoteSupportCancel_ = nullptr;
    }
    session.cancel();
  });
  if (!started) {
    say("remote support: no thread for the session");
    std::lock_guard lk(remoteSupportMu_);
    if (remoteSupportGeneration_ == generation) remoteSupportCancel_ = nullptr;
    session.cancel();
  }
}

Result<void> RemoteSupport::runRemoteSupport(const Context& ctx, const std::string& sessionId,
                                             const std::string& playerToken) {
  auto token = d_.usableToken ? d_.usableToken() : std::nullopt;
  if (!token) return fail("device is not paired");
  const std::string address = remoteRelayAddress(d_.config.snapshot().apiBaseUrl, sessionId, *token);
  auto dialed = d_.dial(ctx, address, kRelayHandshakeLimit,
                        {std::string(kRemoteSubprotocol), "player." + playerToken});
  if (!dialed) return fail(Error::wrap("relay connection failed", dialed.error()));
  std::shared_ptr<RelayConnection> relay = std::move(*dialed);

  // Ends when the session ends or when the capture or the reader has a
  // result: what the session task waits for.
  Context waitCtx = ctx.child();
  Context captureCtx = ctx.child();
  auto results = std::make_shared<SessionResults>();
  // On every way out: the capture stops and the connection closes, which
  // ends the reader.
  struct Cleanup {
    Context& capture;
    std::shared_ptr<RelayConnection>& relay;
    ~Cleanup() {
      capture.cancel();
      relay->close();
    }
  } cleanup{captureCtx, relay};

  // Pictures go out as they come: none empty, none over the relay's limit.
  PictureSink writeFrame = [relay](std::string picture) -> Result<void> {
    if (picture.empty() || picture.size() > kMaxRemoteFrame) return {};
    return relay->writeBinary(picture);
  };
  if (!tasks_.spawn([this, captureCtx, waitCtx, writeFrame, results] {
        auto r = d_.streamDesktop(captureCtx, writeFrame);
        results->deliver(r ? Error("desktop capture stopped") : Error::wrap("desktop capture stopped", r.error()));
        waitCtx.cancel();
      }))
    return fail("desktop capture stopped: no thread to capture on");

  (void)relay->writeText(statusConnected().dump());

  const bool reading = tasks_.spawn([this, relay, waitCtx, results] {
    std::optional<Result<std::unique_ptr<RemoteInputSink>>> input;
    for (;;) {
      auto msg = relay->read();
      if (!msg) {
        results->deliver(Error::wrap("relay disconnected", msg.error()));
        waitCtx.cancel();
        return;
      }
      if (msg->binary || msg->data.size() > kMaxRemoteInputMessage) continue;
      auto in = parseRemoteInput(msg->data);
      if (!in) continue;
      if (!input) input = d_.openInput ? d_.openInput() : Result<std::unique_ptr<RemoteInputSink>>(fail("no input"));
      Result<void> applied = *input ? dispatchRemoteInput(*in, ***input) : Result<void>(fail((*input).error()));
      if (!applied) {
        Json err{{"type", "error"}, {"message", applied.error().message()}};
        (void)relay->writeText(err.dump());
      }
    }
  });
  if (!reading) return fail("relay disconnected: no thread to read on");

  waitCtx.wait();
  // The session's own end (expiry or replacement) comes first: it is no
  // failure, whatever it made the tasks see.
  if (ctx.done()) return {};
  std::lock_guard lk(results->mu);
  if (results->first) return fail(*results->first);
  return {};
}

Result<void> RemoteSupport::streamRemoteDesktop(const Context& ctx, const PictureSink& send) {
  const std::string ffmpeg = d_.ffmpegBin ? d_.ffmpegBin() : std::string();
  if (ffmpeg.empty()) return fail("ffmpeg is required for remote desktop capture");
  auto child = PipedChild::start(ctx, desktopCaptureArgs(ffmpeg));
  if (!child) return fail(child.error());
  ChildOutput output(**child);
  BufferedByteReader reader(output, kRemoteReadBuffer);
  for (;;) {
    auto picture = readRemoteJPEG(reader);
    if (!picture) {
      // A stream that broke its framing still runs: it is stopped before
      // it is waited for.
      (*child)->kill();
      (void)(*child)->wait();
      if (ctx.done()) return {};
      return fail(picture.error());
    }
    if (auto r = send(std::move(*picture)); !r) {
      (*child)->kill();
      (void)(*child)->wait();
      return r;
    }
  }
}

}  // namespace ostrel::remote

#pragma once
// Tests a camera's stream address from where the player stands: can it be
// reached, does it speak RTSP, and does it want credentials (and take the
// ones in the address). At most two OPTIONS requests over plain TCP; only the
// status line of each answer is read, no media is started.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

inline constexpr int kRtspDefaultPort = 554;

// What the probe found. Ok and AuthRequired are never both true, and both are
// false on every failure; Detail is the last status line or the failure.
struct RtspProbeResult {
  bool Ok = false;
  bool AuthRequired = false;
  std::string Detail;
};

// Never fails otherwise: every failure is a Detail. Each request is bounded by
// timeout twice (connection, then the exchange), so a probe of two requests
// may take up to about four times timeout.
RtspProbeResult probeRtsp(std::string_view streamUrl, std::chrono::milliseconds timeout);

struct RtspStatus {
  int code = 0;
  std::string line;  // the trimmed status line
};

// One OPTIONS request to hostPort ("host:port", an IPv6 host in brackets) for
// requestUri, with an Authorization header when authorization is not empty.
// Errors read "connect failed: ...", "write failed: ...", "no response: ...",
// "not an RTSP endpoint: %q" or "malformed RTSP status line: %q".
Result<RtspStatus> rtspOptions(const std::string& hostPort, const std::string& requestUri,
                               const std::string& authorization, std::chrono::milliseconds timeout);

// A stream address taken apart: scheme://[user[:password]@]host[:port][/path][?query][#fragment].
struct RtspUrl {
  std::string scheme;      // lower case
  std::string user;        // percent-decoded; empty without user information
  std::string password;    // percent-decoded
  std::string host;        // percent-decoded, without the port; an IPv6 address keeps its brackets
  std::string port;        // as written; empty when none was written
  std::string requestUri;  // the address without the user information
};

// Fails ("invalid stream URL") on what is not such an address, or one without
// a scheme or a host. Any scheme is taken; the caller decides which it serves.
Result<RtspUrl> parseRtspUrl(std::string_view url);

// Where to connect: host and port, the default port when none was written.
std::string rtspDialAddress(const RtspUrl& url);

// The code of a status line as the server sent it (with or without its line
// end). Errors: "not an RTSP endpoint: %q", "malformed RTSP status line: %q".
Result<RtspStatus> parseRtspStatusLine(std::string_view line);

}  // namespace ostrel

#pragma once
// Small helpers of the management service: random secrets, hashing, Base64
// and path-segment decoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace ostrel::service {

// Hexadecimal text of n bytes from the system's cryptographic random source.
std::string randomHex(size_t bytes);
// Unpadded URL-safe Base64 of n bytes from the same source: fits in a URL, a
// header value or a WebSocket subprotocol name as it is.
std::string randomBase64Url(size_t bytes);
// A pairing code: length characters of an alphabet without look-alikes
// (no 0/O, 1/I/L), so that a code read off a screen is typed correctly.
std::string randomPairingCode(size_t length = 6);
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Lower-case hexadecimal SHA-256 of data.
std::string sha256Hex(std::string_view data);

// Strict standard Base64 (padding required, white space not allowed).
std::optional<std::string> base64Decode(std::string_view in);
std::string base64Encode(std::string_view in);

// Decodes %XX escapes of one path segment ("+" stays a plus sign). None when
// an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Ids that may become file names: letters, digits, ".", "_" and "-", not "." or
// "..", at most 128 characters.
bool isSafeId(std::string_view id);

// url as is when it is an http:// or https:// address; otherwise a path on
// this service, put after base (scheme and host, no final "/").
std::string absoluteUrl(std::string_view url, std::string_view base);

// Content type for a media file name, from its extension.
std::string contentTypeForFile(std::string_view name);

ServerResponse jsonReply(int status, const Json& body);
// {"error": message}
ServerResponse errorReply(int status, const std::string& message);
// RFC 3339 in UTC, "" for the zero time.
std::string timeText(TimePoint t);
// The non-empty segments of a path.
std::vector<std::string> pathParts(std::string_view path);
// A peer on this machine.
bool isLoopback(const std::string& addr);

// {"ok": true}
ServerResponse okReply();
// 405, with the methods the path does take in Allow.
ServerResponse methodNotAllowed(const std::string& allow);

// Why a part of the service refused a request: the status and message of the
// error reply, so that the parts themselves know nothing of HTTP.
struct Refusal {
  int status = 400;
  std::string message;
};
ServerResponse refusalReply(const Refusal& r);
inline std::unexpected<Refusal> refuse(int status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// A request body that must be a JSON object; an empty body counts as {}.
Result<Json> objectBody(const ServerRequest& req);
// Optional string key: absent or null gives "", another type is an error.
Result<std::string> optString(const Json& body, const char* key);
// The time of a key written by timeText; zero when absent or unreadable.
TimePoint timeFrom(const Json& j, const char* key);

// Scheme and host that media and build addresses begin with: publicUrl when
// set, else taken from the request's Host; never a final "/".
std::string baseUrl(const std::string& publicUrl, const ServerRequest& req);

}  // namespace ostrel::service

#pragma once
// REST client of the management service. It holds no mutable state: one
// client is shared by every task, and requests run in parallel. There is no
// retry and no cancellation other than the time limit of each request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace ostrel {

// Total time of one request: connecting, sending and reading the whole reply.
inline constexpr std::chrono::milliseconds kApiTimeout{20000};

class ApiClient {
public:
  // base: "apiBaseUrl"; every trailing "/" is dropped. timeout: the limit of
  // each request (shorter ones only in tests).
  explicit ApiClient(std::string base, std::chrono::milliseconds timeout = kApiTimeout);

  // Request primitives. path is appended to BaseUrl as is; token, when not
  // empty, goes out as a bearer token. The reply's first JSON value is decoded
  // into out; without out the reply body is not wanted. A reply status of 300
  // or more is an ApiError.
  Result<void> postJSON(std::string_view path, std::string_view token, const Json& payload) const;
  template <class T>
  Result<void> postJSON(std::string_view path, std::string_view token, const Json& payload, T& out) const {
    auto j = request("POST", path, token, &payload, true);
    if (!j) return fail(std::move(j.error()));
    decodeRecord(*j, out);
    return {};
  }
  Result<void> getJSON(std::string_view path, std::string_view token) const;
  template <class T>
  Result<void> getJSON(std::string_view path, std::string_view token, T& out) const {
    auto j = request("GET", path, token, nullptr, true);
    if (!j) return fail(std::move(j.error()));
    decodeRecord(*j, out);
    return {};
  }

  // Pairing (no token).
  Result<PairRequestResponse> PairRequest(std::string_view deviceId, std::string_view deviceName,
                                          std::string_view platform, std::string_view installationCode) const;
  Result<PairStatusResponse> PairStatus(std::string_view pairingCode, std::string_view deviceId,
                                        std::string_view requestSecret) const;

  Result<TokenRefreshResponse> RefreshToken(std::string_view token) const;
  Result<void> Heartbeat(std::string_view token) const;
  Result<void> Health(std::string_view token, const Json& payload) const;

  Result<PlaylistResponse> GetPlaylist(std::string_view token) const;
  Result<Layout> GetLayout(std::string_view token, std::string_view layoutId) const;
  Result<MediaResponse> GetMedia(std::string_view token, std::string_view assetId) const;

  Result<CommandsResponse> GetCommands(std::string_view token) const;
  // result: sent as "result" when given (an object); errMsg as "error" when not empty.
  Result<void> ReportCommand(std::string_view token, std::string_view id, std::string_view status,
                             const std::optional<Json>& result, std::string_view errMsg) const;
  Result<void> ReportPlayback(std::string_view token, std::string_view layoutId, std::string_view source,
                              int64_t durationSeconds, TimePoint startedAt) const;

  Result<UpdateManifest> GetUpdateManifest(std::string_view token, std::string_view platform,
                                           std::string_view current) const;
  // None when the service has no override active.
  Result<std::optional<ActiveOverride>> GetActiveOverride(std::string_view token) const;
  Result<std::vector<VisionCamera>> GetCameras(std::string_view token) const;

  Result<void> UploadLogs(std::string_view token, std::string_view text) const;
  Result<void> UploadScreenshot(std::string_view token, std::string_view imageBase64,
                                std::string_view contentType) const;
  Result<void> UploadCameraSnapshot(std::string_view token, std::string_view cameraId,
                                    std::string_view imageBase64) const;

  Result<RemoteSupportTokenResponse> GetRemoteSupportToken(std::string_view token,
                                                           std::string_view sessionId) const;
  Result<void> ReportRemoteSupportFailure(std::string_view token, std::string_view sessionId,
                                          std::string_view reason) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  std::string BaseUrl;

private:
  // Sends one request and handles the reply; with wantBody the decoded first
  // JSON value (an object) of the body, otherwise null.
  Result<Json> request(std::string_view method, std::string_view path, std::string_view token,
                       const Json* payload, bool wantBody) const;

  std::chrono::milliseconds timeout_;
  // One kept-alive connection to the service, shared by every request of
  // this client from any thread.
  std::unique_ptr<HttpConnectionPool> pool_;
};

// "k=v&k2=v2", form-encoded, keys in alphabetical order.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);
// An identifier as one path segment: every byte that may not stand in a
// segment is percent-encoded, and "." / ".." lose their special meaning.
std::string pathSegment(std::string_view id);

}  // namespace ostrel

#include "api/client.hpp"

#include <algorithm>

#include "base/http_client.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

// A reply larger than this is not a record of this service; reading on would
// only exhaust the memory of the device.
constexpr size_t kMaxReply = 8u * 1024 * 1024;

bool sensitiveKey(std::string_view key) {
  std::string k = toLower(key);
  for (const char* word : {"secret", "token", "password", "key"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

// The address as it may appear in an error text: the password of a user
// part and the values of secret-looking query keys are masked.
std::string redactUrl(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t hostStart = scheme + 3;
    size_t hostEnd = out.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = out.size();
    size_t at = out.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart) {
      size_t colon = out.find(':', hostStart);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  for (const auto& pair : split(query, "&")) {
    if (!rebuilt.empty()) rebuilt += '&';
    size_t eq = pair.find('=');
    if (eq != std::string::npos && sensitiveKey(pair.substr(0, eq))) rebuilt += pair.substr(0, eq) + "=xxxxx";
    else rebuilt += pair;
  }
  return out.substr(0, q + 1) + rebuilt + (frag == std::string::npos ? "" : out.substr(frag));
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Transport errors name the address; secrets in it must not reach a log line.
Error scrubTransportError(const Error& err, const std::string& url) {
  std::string safe = redactUrl(url);
  if (safe == url) return err;
  std::string msg = err.message();
  replaceAll(msg, quote(url), quote(safe));
  replaceAll(msg, quote(clipText(url)), quote(clipText(safe)));
  replaceAll(msg, url, safe);
  if (err.find<HttpTimeout>()) return Error::withDetail(std::move(msg), HttpTimeout{});
  return Error(std::move(msg));
}

std::string serialise(const Json& payload) {
  // Invalid UTF-8 (log text of outside tools, for example) is replaced rather
  // than failing the whole request.
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string typeName(const Json& j) { return j.type_name(); }

}  // namespace

ApiClient::ApiClient(std::string base, std::chrono::milliseconds timeout)
    : BaseUrl(std::move(base)), timeout_(timeout), pool_(std::make_unique<HttpConnectionPool>()) {
  while (!BaseUrl.empty() && BaseUrl.back() == '/') BaseUrl.pop_back();
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

std::string pathSegment(std::string_view id) {
  // "." and ".." would be folded away by the address normalisation of the
  // HTTP client and send the request to another endpoint.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return pathEscape(id);
}

Result<Json> ApiClient::request(std::string_view method, std::string_view path, std::string_view token,
                                const Json* payload, bool wantBody) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = BaseUrl + std::string(path);
  req.timeout = timeout_;
  req.followRedirects = true;
  req.maxBody = kMaxReply;
  req.pool = pool_.get();
  if (payload) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = serialise(*payload);
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  auto resp = httpDo(req);
  if (!resp) return fail(scrubTransportError(resp.error(), req.url));

  if (resp->status >= 300) {
    std::string body = clipText(trimSpace(resp->body));
    if (body.empty()) body = clipText(resp->statusText);
    return fail(apiError(static_cast<int>(resp->status), std::move(body)));
  }
  if (!wantBody) return Json();
  if (resp->truncated) return fail("decode reply: reply larger than " + std::to_string(kMaxReply) + " bytes");
  auto j = parseFirstJson(resp->body);
  if (!j) return j;
  // Every reply of the service is an object; anything else (null included) is
  // not a record, and reading it as an empty one would hide the fault.
  if (!j->is_object()) return fail("decode reply: expected a JSON object, got " + typeName(*j));
  return j;
}

Result<void> ApiClient::postJSON(std::string_view path, std::string_view token, const Json& payload) const {
  auto r = request("POST", path, token, &payload, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> ApiClient::getJSON(std::string_view path, std::string_view token) const {
  auto r = request("GET", path, token, nullptr, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

namespace {

template <class T, class Fn>
Result<T> into(Fn&& call) {
  T out{};
  if (auto r = call(out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

Result<PairRequestResponse> ApiClient::PairRequest(std::string_view deviceId, std::string_view deviceName,
                                                   std::string_view platform,
                                                   std::string_view installationCode) const {
  Json body = {{"deviceId", deviceId}, {"deviceName", deviceName}, {"platform", platform}};
  std::string code = trimSpace(installationCode);
  if (!code.empty()) body["installationCode"] = code;
  return into<PairRequestResponse>([&](auto& out) { return postJSON("/api/pair/request", "", body, out); });
}

Result<PairStatusResponse> ApiClient::PairStatus(std::string_view pairingCode, std::string_view deviceId,
                                                 std::string_view requestSecret) const {
  std::vector<std::pair<std::string, std::string>> q = {{"deviceId", std::string(deviceId)},
                                                        {"pairingCode", std::string(pairingCode)}};
  if (!requestSecret.empty()) q.emplace_back("requestSecret", std::string(requestSecret));
  std::string path = "/api/pair/status?" + encodeQuery(std::move(q));
  return into<PairStatusResponse>([&](auto& out) { return getJSON(path, "", out); });
}

Result<TokenRefreshResponse> ApiClient::RefreshToken(std::string_view token) const {
  return into<TokenRefreshResponse>(
      [&](auto& out) { return postJSON("/player/token/refresh", token, Json::object(), out); });
}

Result<void> ApiClient::Heartbeat(std::string_view token) const {
  return postJSON("/api/device/heartbeat", token, Json::object());
}

Result<void> ApiClient::Health(std::string_view token, const Json& payload) const {
  return postJSON("/player/health", token, payload);
}

Result<PlaylistResponse> ApiClient::GetPlaylist(std::string_view token) const {
  return into<PlaylistResponse>([&](auto& out) { return getJSON("/player/playlist", token, out); });
}

Result<Layout> ApiClient::GetLayout(std::string_view token, std::string_view layoutId) const {
  Json reply;
  if (auto r = getJSON("/player/layouts/" + pathSegment(layoutId), token, reply); !r) return fail(r.error());
  return decodeAs<Layout>(jsonObject(reply, "layout"));
}

Result<MediaResponse> ApiClient::GetMedia(std::string_view token, std::string_view assetId) const {
  std::string path = "/player/media/" + pathSegment(assetId);
  return into<MediaResponse>([&](auto& out) { return getJSON(path, token, out); });
}

Result<CommandsResponse> ApiClient::GetCommands(std::string_view token) const {
  return into<CommandsResponse>([&](auto& out) { return getJSON("/player/commands", token, out); });
}

Result<void> ApiClient::ReportCommand(std::string_view token, std::string_view id, std::string_view status,
                                      const std::optional<Json>& result, std::string_view errMsg) const {
  Json body = {{"status", status}};
  if (result && !result->is_null()) body["result"] = *result;
  if (!errMsg.empty()) body["error"] = errMsg;
  return postJSON("/player/commands/" + pathSegment(id) + "/report", token, body);
}

Result<void> ApiClient::ReportPlayback(std::string_view token, std::string_view layoutId, std::string_view source,
                                       int64_t durationSeconds, TimePoint startedAt) const {
  Json body = {{"source", source},
               {"startedAt", formatRfc3339Utc(startedAt)},
               {"durationSeconds", durationSeconds}};
  if (!layoutId.empty()) body["layoutId"] = layoutId;
  return postJSON("/player/playback", token, body);
}

Result<UpdateManifest> ApiClient::GetUpdateManifest(std::string_view token, std::string_view platform,
                                                    std::string_view current) const {
  std::string path = "/player/update/manifest?" +
                     encodeQuery({{"current", std::string(current)}, {"platform", std::string(platform)}});
  return into<UpdateManifest>([&](auto& out) { return getJSON(path, token, out); });
}

Result<std::optional<ActiveOverride>> ApiClient::GetActiveOverride(std::string_view token) const {
  Json reply;
  if (auto r = getJSON("/player/ai-triggers/active", token, reply); !r) return fail(r.error());
  const Json* o = jsonFind(reply, "override");
  if (!o || !o->is_object()) return std::optional<ActiveOverride>();
  return std::optional(decodeAs<ActiveOverride>(*o));
}

Result<std::vector<VisionCamera>> ApiClient::GetCameras(std::string_view token) const {
  Json reply;
  if (auto r = getJSON("/player/cameras", token, reply); !r) return fail(r.error());
  std::vector<VisionCamera> out;
  for (const Json& c : jsonArray(reply, "cameras")) out.push_back(decodeAs<VisionCamera>(c));
  return out;
}

Result<void> ApiClient::UploadLogs(std::string_view token, std::string_view text) const {
  return postJSON("/player/logs", token, Json{{"text", text}});
}

Result<void> ApiClient::UploadScreenshot(std::string_view token, std::string_view imageBase64,
                                         std::string_view contentType) const {
  return postJSON("/player/screenshot", token, Json{{"contentType", contentType}, {"imageBase64", imageBase64}});
}

Result<void> ApiClient::UploadCameraSnapshot(std::string_view token, std::string_view cameraId,
                                             std::string_view imageBase64) const {
  return postJSON("/player/camera-snapshot", token, Json{{"cameraId", cameraId}, {"imageBase64", imageBase64}});
}

Result<RemoteSupportTokenResponse> ApiClient::GetRemoteSupportToken(std::string_view token,
                                                                    std::string_view sessionId) const {
  std::string path = "/player/remote-support/" + pathSegment(sessionId) + "/token";
  return into<RemoteSupportTokenResponse>(
      [&](auto& out) { return postJSON(path, token, Json::object(), out); });
}

Result<void> ApiClient::ReportRemoteSupportFailure(std::string_view token, std::string_view sessionId,
                                                   std::string_view reason) const {
  std::string path = "/player/remote-support/" + pathSegment(sessionId) + "/failure";
  return postJSON(path, token, Json{{"reason", reason}});
}

}  // namespace ostrel

// The records' decoding and encoding as the player had them when every field
// was written out twice, kept word for word apart from its namespace and the
// qualified calls that keep nested records inside this copy. The test beside
// it runs this and the field tables over the same inputs.
#include "unit/api/records_before.hpp"

namespace ostrel::before {


namespace {

template <class T>
std::vector<T> decodeList(const Json& j, std::string_view key) {
  std::vector<T> out;
  for (const Json& e : jsonArray(j, key)) out.push_back(before::decodeAs<T>(e));
  return out;
}

}  // namespace

void decodeRecord(const Json& j, PairRequestResponse& out) {
  out.pairingCode = jsonString(j, "pairingCode");
  out.expiresAt = jsonString(j, "expiresAt");
  out.requestSecret = jsonString(j, "requestSecret");
  out.preauthorised = jsonBool(j, "preauthorised");
}

void decodeRecord(const Json& j, PairStatusResponse& out) {
  out.status = jsonString(j, "status");
  out.token = jsonString(j, "token");
  out.deviceId = jsonString(j, "deviceId");
  out.tenantId = jsonString(j, "tenantId");
  out.plan = jsonString(j, "plan");
  out.expiresAt = jsonString(j, "expiresAt");
}

void decodeRecord(const Json& j, TokenRefreshResponse& out) {
  out.token = jsonString(j, "token");
  out.deviceId = jsonString(j, "deviceId");
  out.plan = jsonString(j, "plan");
  out.expiresAt = jsonString(j, "expiresAt");
}

void decodeRecord(const Json& j, PlaylistItem& out) {
  out.id = jsonString(j, "id");
  out.layoutId = jsonString(j, "layoutId");
  out.layoutName = jsonString(j, "layoutName");
  out.canvasWidth = jsonInt(j, "canvasWidth");
  out.canvasHeight = jsonInt(j, "canvasHeight");
  out.durationSeconds = jsonInt(j, "durationSeconds");
  out.orderIndex = jsonInt(j, "orderIndex");
}

void decodeRecord(const Json& j, Playlist& out) {
  out.id = jsonString(j, "id");
  out.name = jsonString(j, "name");
  out.items = decodeList<PlaylistItem>(j, "items");
}

void decodeRecord(const Json& j, PlaylistResponse& out) {
  // Only an object is a playlist; null (or anything else) means none assigned.
  const Json* p = jsonFind(j, "playlist");
  out.playlist = p && p->is_object() ? std::optional(before::decodeAs<Playlist>(*p)) : std::nullopt;
  out.source = jsonString(j, "source");
  out.fallbackVideoUrl = jsonString(j, "fallbackVideoUrl");
  out.playerEnabled = jsonOptBool(j, "playerEnabled");
}

void decodeRecord(const Json& j, LayoutWidget& out) {
  out.id = jsonString(j, "id");
  out.type = jsonString(j, "type");
  out.x = jsonInt(j, "x");
  out.y = jsonInt(j, "y");
  out.width = jsonInt(j, "width");
  out.height = jsonInt(j, "height");
  out.zIndex = jsonInt(j, "zIndex");
  out.configJson = jsonObject(j, "configJson");
}

void decodeRecord(const Json& j, LayoutPage& out) {
  out.id = jsonString(j, "id");
  out.name = jsonString(j, "name");
  out.orderIndex = jsonInt(j, "orderIndex");
  out.durationSec = jsonInt(j, "durationSec");
  out.widgets = decodeList<LayoutWidget>(j, "widgets");
}

void decodeRecord(const Json& j, Layout& out) {
  out.id = jsonString(j, "id");
  out.name = jsonString(j, "name");
  out.canvasWidth = jsonInt(j, "canvasWidth");
  out.canvasHeight = jsonInt(j, "canvasHeight");
  out.pages = decodeList<LayoutPage>(j, "pages");
}

void decodeRecord(const Json& j, MediaResponse& out) {
  out.url = jsonString(j, "url");
  out.playbackUrl = jsonString(j, "playbackUrl");
  out.fileKey = jsonString(j, "fileKey");
}

void decodeRecord(const Json& j, Command& out) {
  out.id = jsonString(j, "id");
  out.type = jsonString(j, "type");
  out.status = jsonString(j, "status");
  const Json* p = jsonFind(j, "payload");
  out.payload = p && p->is_object() ? *p : Json();
  out.createdAt = jsonString(j, "createdAt");
}

void decodeRecord(const Json& j, CommandsResponse& out) {
  out.playerId = jsonString(j, "playerId");
  out.commands = decodeList<Command>(j, "commands");
}

void decodeRecord(const Json& j, UpdateManifest& out) {
  out.updateAvailable = jsonBool(j, "updateAvailable");
  out.version = jsonString(j, "version");
  out.url = jsonString(j, "url");
  out.sha256 = jsonString(j, "sha256");
  out.signature = jsonString(j, "signature");
  out.mandatory = jsonBool(j, "mandatory");
  out.notes = jsonString(j, "notes");
  out.latestVersion = jsonString(j, "latestVersion");
  out.platform = jsonString(j, "platform");
}

void decodeRecord(const Json& j, ActiveOverride& out) {
  out.triggerId = jsonString(j, "triggerId");
  out.layoutId = jsonString(j, "layoutId");
  out.expiresAt = jsonString(j, "expiresAt");
}

void decodeRecord(const Json& j, VisionCamera& out) {
  out.id = jsonString(j, "id");
  out.name = jsonString(j, "name");
  out.source = jsonString(j, "source");
  out.streamUrl = jsonString(j, "streamUrl");
  out.deviceName = jsonString(j, "deviceName");
  out.demographics = jsonBool(j, "demographics");
}

void decodeRecord(const Json& j, RemoteSupportTokenResponse& out) {
  out.playerToken = jsonString(j, "playerToken");
  out.expiresAt = jsonString(j, "expiresAt");
}

void decodeRecord(const Json& j, Json& out) { out = j; }

Json encodeRecord(const PlaylistItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["layoutId"] = item.layoutId;
  j["layoutName"] = item.layoutName;
  j["canvasWidth"] = item.canvasWidth;
  j["canvasHeight"] = item.canvasHeight;
  j["durationSeconds"] = item.durationSeconds;
  j["orderIndex"] = item.orderIndex;
  return j;
}

Json encodeRecord(const Playlist& playlist) {
  Json items = Json::array();
  for (const auto& item : playlist.items) items.push_back(before::encodeRecord(item));
  Json j = Json::object();
  j["id"] = playlist.id;
  j["name"] = playlist.name;
  j["items"] = std::move(items);
  return j;
}

Json encodeRecord(const PlaylistResponse& resp) {
  Json j = Json::object();
  j["playlist"] = resp.playlist ? before::encodeRecord(*resp.playlist) : Json();
  j["source"] = resp.source;
  if (!resp.fallbackVideoUrl.empty()) j["fallbackVideoUrl"] = resp.fallbackVideoUrl;
  if (resp.playerEnabled) j["playerEnabled"] = *resp.playerEnabled;
  return j;
}

Json encodeRecord(const LayoutWidget& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["type"] = w.type;
  j["x"] = w.x;
  j["y"] = w.y;
  j["width"] = w.width;
  j["height"] = w.height;
  j["zIndex"] = w.zIndex;
  j["configJson"] = w.configJson;
  return j;
}

Json encodeRecord(const LayoutPage& page) {
  Json widgets = Json::array();
  for (const auto& w : page.widgets) widgets.push_back(before::encodeRecord(w));
  Json j = Json::object();
  j["id"] = page.id;
  j["name"] = page.name;
  j["orderIndex"] = page.orderIndex;
  j["durationSec"] = page.durationSec;
  j["widgets"] = std::move(widgets);
  return j;
}

Json encodeRecord(const Layout& layout) {
  Json pages = Json::array();
  for (const auto& p : layout.pages) pages.push_back(before::encodeRecord(p));
  Json j = Json::object();
  j["id"] = layout.id;
  j["name"] = layout.name;
  j["canvasWidth"] = layout.canvasWidth;
  j["canvasHeight"] = layout.canvasHeight;
  j["pages"] = std::move(pages);
  return j;
}

}  // namespace ostrel::before

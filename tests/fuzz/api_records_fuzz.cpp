// Replies of the management service, read the way the client reads them: the
// first JSON value of the body, which must be an object, decoded into its
// record. Records the player stores again (the playlist and layouts) must
// read back the same from what it writes.
// fuzz-links: api
#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "api/websocket.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

namespace {

using namespace ostrel;

std::optional<Json> replyObject(const uint8_t* data, size_t size) {
  auto j = parseFirstJson(fuzz::text(data, size));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Decoding the same reply twice gives the same record (nothing depends on
// state left behind by an earlier decode).
template <class T>
void decodeStable(const Json& j) {
  T first = decodeAs<T>(j);
  T again = decodeAs<T>(j);
  OSTREL_FUZZ_CHECK(first == again, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

template <class T>
void replyRecord(const uint8_t* data, size_t size) {
  if (auto j = replyObject(data, size)) decodeStable<T>(*j);
}

// What the player writes for a record it keeps reads back as the same record.
template <class T>
void roundTrip(const T& record) {
  const std::string stored = encodeRecord(record).dump();
  auto back = parseFirstJson(stored);
  OSTREL_FUZZ_CHECK(back.has_value(), stored);
  OSTREL_FUZZ_CHECK(decodeAs<T>(*back) == record, stored);
}

}  // namespace

OSTREL_FUZZ_TARGET(api_pair_request) { replyRecord<PairRequestResponse>(data, size); }
OSTREL_FUZZ_TARGET(api_pair_status) { replyRecord<PairStatusResponse>(data, size); }
OSTREL_FUZZ_TARGET(api_token_refresh) { replyRecord<TokenRefreshResponse>(data, size); }
OSTREL_FUZZ_TARGET(api_media) { replyRecord<MediaResponse>(data, size); }
OSTREL_FUZZ_TARGET(api_commands) { replyRecord<CommandsResponse>(data, size); }
OSTREL_FUZZ_TARGET(api_update_manifest) { replyRecord<UpdateManifest>(data, size); }
OSTREL_FUZZ_TARGET(api_remote_token) { replyRecord<RemoteSupportTokenResponse>(data, size); }

OSTREL_FUZZ_TARGET(api_playlist) {
  auto j = replyObject(data, size);
  if (!j) return;
  decodeStable<PlaylistResponse>(*j);
  roundTrip(decodeAs<PlaylistResponse>(*j));
}

OSTREL_FUZZ_TARGET(api_layout) {
  auto j = replyObject(data, size);
  if (!j) return;
  const Json layout = jsonObject(*j, "layout");
  decodeStable<Layout>(layout);
  roundTrip(decodeAs<Layout>(layout));
}

// The active AI-trigger override: an object under "override", or none.
OSTREL_FUZZ_TARGET(api_ai_override) {
  auto j = replyObject(data, size);
  if (!j) return;
  const Json* o = jsonFind(*j, "override");
  if (o && o->is_object()) decodeStable<ActiveOverride>(*o);
}

// The cameras of the vision feature: each entry of "cameras".
OSTREL_FUZZ_TARGET(api_cameras) {
  auto j = replyObject(data, size);
  if (!j) return;
  for (const Json& c : jsonArray(*j, "cameras")) decodeStable<VisionCamera>(c);
}

// A refused heartbeat, health report or any other call: the status (the
// first two bytes, 300 to 599) and the body of the answer become the error
// that is printed. It must stay on one short line, whatever the body holds.
OSTREL_FUZZ_TARGET(api_error_reply) {
  if (size < 2) return;
  const int status = 300 + ((data[0] << 8) | data[1]) % 300;
  std::string body = clipText(trimSpace(fuzz::text(data + 2, size - 2)));
  if (body.empty()) body = std::to_string(status);
  const Error err = apiError(status, body);
  const std::string message = err.message();
  OSTREL_FUZZ_CHECK(message.find('\n') == std::string::npos, message);
  OSTREL_FUZZ_CHECK(message.find('\r') == std::string::npos, message);
  OSTREL_FUZZ_CHECK(message.size() <= 1024, message);
  OSTREL_FUZZ_CHECK(isAuthError(err) == (status == 401 || status == 403), message);
}

// A camera's preview picture for the relay: the id's length in two bytes,
// the id, the picture. The first byte of the input says how much of the rest
// is the id.
OSTREL_FUZZ_TARGET(api_preview_frame) {
  if (size < 1) return;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  const size_t idLength = std::min<size_t>(data[0], rest.size());
  const std::string_view id = rest.substr(0, idLength);
  const std::string_view jpeg = rest.substr(idLength);
  auto frame = previewFrame(id, jpeg);
  OSTREL_FUZZ_CHECK(frame.has_value(), "a short id was refused");
  const std::string& f = *frame;
  OSTREL_FUZZ_CHECK(f.size() == 2 + id.size() + jpeg.size(), "frame length");
  const size_t told = (static_cast<uint8_t>(f[0]) << 8) | static_cast<uint8_t>(f[1]);
  OSTREL_FUZZ_CHECK(told == id.size(), "id length");
  OSTREL_FUZZ_CHECK(std::string_view(f).substr(2, told) == id, "id");
  OSTREL_FUZZ_CHECK(std::string_view(f).substr(2 + told) == jpeg, "picture");
}

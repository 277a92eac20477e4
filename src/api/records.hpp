#pragma once
// Records of the management service's replies. Decoding is lenient: keys
// match in any letter case, unknown keys are ignored, and a key that is
// missing or holds a value of the wrong type leaves its field empty. Each
// record's keys are listed once, in a table that decoding and encoding both
// read (records.cpp): a field is added by adding its member and its row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ostrel {

struct PairRequestResponse {
  std::string pairingCode;
  std::string expiresAt;  // RFC 3339
  std::string requestSecret;
  bool preauthorised = false;

  bool operator==(const PairRequestResponse&) const = default;
};

struct PairStatusResponse {
  std::string status;  // "approved", "expired", anything else: pending
  std::string token;
  std::string deviceId;
  std::string tenantId;
  std::string plan;
  std::string expiresAt;  // expiry of the token, RFC 3339

  bool operator==(const PairStatusResponse&) const = default;
};

struct TokenRefreshResponse {
  std::string token;
  std::string deviceId;
  std::string plan;
  std::string expiresAt;  // RFC 3339

  bool operator==(const TokenRefreshResponse&) const = default;
};

struct PlaylistItem {
  std::string id;
  std::string layoutId;
  std::string layoutName;
  int64_t canvasWidth = 0;
  int64_t canvasHeight = 0;
  int64_t durationSeconds = 0;  // 0 or less: the layout's own page durations decide
  int64_t orderIndex = 0;

  bool operator==(const PlaylistItem&) const = default;
};

struct Playlist {
  std::string id;
  std::string name;
  std::vector<PlaylistItem> items;  // played in list order

  bool operator==(const Playlist&) const = default;
};

struct PlaylistResponse {
  std::optional<Playlist> playlist;  // none: no playlist assigned
  std::string source;                // "unpaired" with no playlist: no screen configured
  std::string fallbackVideoUrl;
  std::optional<bool> playerEnabled;  // absent or true: on

  bool operator==(const PlaylistResponse&) const = default;
};

struct LayoutWidget {
  std::string id;
  std::string type;
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t zIndex = 0;
  Json configJson = Json::object();  // always an object

  bool operator==(const LayoutWidget&) const = default;
};

struct LayoutPage {
  std::string id;
  std::string name;
  int64_t orderIndex = 0;
  int64_t durationSec = 0;
  std::vector<LayoutWidget> widgets;

  bool operator==(const LayoutPage&) const = default;
};

struct Layout {
  std::string id;
  std::string name;
  int64_t canvasWidth = 0;
  int64_t canvasHeight = 0;
  std::vector<LayoutPage> pages;

  bool operator==(const Layout&) const = default;
};

struct MediaResponse {
  std::string url;
  std::string playbackUrl;  // preferred when non-empty
  std::string fileKey;

  bool operator==(const MediaResponse&) const = default;
};

struct Command {
  std::string id;
  std::string type;  // matched without regard to case
  std::string status;
  Json payload;  // an object, or null when absent or not an object
  std::string createdAt;

  bool operator==(const Command&) const = default;
};

struct CommandsResponse {
  std::string playerId;
  std::vector<Command> commands;

  bool operator==(const CommandsResponse&) const = default;
};

struct UpdateManifest {
  bool updateAvailable = false;
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  bool mandatory = false;
  std::string notes;
  std::string latestVersion;
  std::string platform;  // "" when the service does not say

  bool operator==(const UpdateManifest&) const = default;
};

struct ActiveOverride {
  std::string triggerId;
  std::string layoutId;
  std::string expiresAt;  // RFC 3339

  bool operator==(const ActiveOverride&) const = default;
};

struct VisionCamera {
  std::string id;
  std::string name;
  std::string source;
  std::string streamUrl;
  std::string deviceName;
  bool demographics = false;

  bool operator==(const VisionCamera&) const = default;
};

struct RemoteSupportTokenResponse {
  std::string playerToken;
  std::string expiresAt;

  bool operator==(const RemoteSupportTokenResponse&) const = default;
};

// Decoders: fill out from j. A j that is not an object leaves out empty.
void decodeRecord(const Json& j, PairRequestResponse& out);
void decodeRecord(const Json& j, PairStatusResponse& out);
void decodeRecord(const Json& j, TokenRefreshResponse& out);
void decodeRecord(const Json& j, PlaylistItem& out);
void decodeRecord(const Json& j, Playlist& out);
void decodeRecord(const Json& j, PlaylistResponse& out);
void decodeRecord(const Json& j, LayoutWidget& out);
void decodeRecord(const Json& j, LayoutPage& out);
void decodeRecord(const Json& j, Layout& out);
void decodeRecord(const Json& j, MediaResponse& out);
void decodeRecord(const Json& j, Command& out);
void decodeRecord(const Json& j, CommandsResponse& out);
void decodeRecord(const Json& j, UpdateManifest& out);
void decodeRecord(const Json& j, ActiveOverride& out);
void decodeRecord(const Json& j, VisionCamera& out);
void decodeRecord(const Json& j, RemoteSupportTokenResponse& out);
// The raw value, for callers that read a reply themselves.
void decodeRecord(const Json& j, Json& out);

template <class T>
T decodeAs(const Json& j) {
  T out{};
  decodeRecord(j, out);
  return out;
}

// The playlist as the player stores it: "fallbackVideoUrl" and
// "playerEnabled" are left out when empty or absent, "playlist" is null when
// absent. Keys come out in alphabetical order.
Json encodeRecord(const PlaylistItem& item);
Json encodeRecord(const Playlist& playlist);
Json encodeRecord(const PlaylistResponse& resp);
// The layout record as the cache keeps it; "configJson" objects as received.
Json encodeRecord(const LayoutWidget& widget);
Json encodeRecord(const LayoutPage& page);
Json encodeRecord(const Layout& layout);

}  // namespace ostrel

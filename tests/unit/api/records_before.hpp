#pragma once
// The records' coding as it was before the field tables (records_before.cpp),
// beside the player's own, for the test that compares the two.
#include "api/records.hpp"

namespace ostrel::before {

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
void decodeRecord(const Json& j, Json& out);

// Qualified, so that the player's decoders (found through the records'
// namespace) never stand in for these.
template <class T>
T decodeAs(const Json& j) {
  T out{};
  before::decodeRecord(j, out);
  return out;
}

Json encodeRecord(const PlaylistItem& item);
Json encodeRecord(const Playlist& playlist);
Json encodeRecord(const PlaylistResponse& resp);
Json encodeRecord(const LayoutWidget& widget);
Json encodeRecord(const LayoutPage& page);
Json encodeRecord(const Layout& layout);

}  // namespace ostrel::before

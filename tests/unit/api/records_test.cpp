// Decoding of the service's records, the stored form of the playlist, and
// the service error.
#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "api/records.hpp"

using namespace ostrel;

TEST(Records, PlaylistResponseDecoding) {
  struct Case {
    std::string name;
    std::string json;
    bool hasPlaylist;
    std::string source;
    std::optional<bool> enabled;
  } cases[] = {
      {"null playlist, unpaired", R"({"playlist":null,"source":"unpaired"})", false, "unpaired", std::nullopt},
      {"absent playlist", R"({"playerEnabled":true})", false, "", true},
      {"playlist of wrong type", R"({"playlist":[1],"source":7,"playerEnabled":"false"})", false, "", std::nullopt},
      {"playlist in other case", R"({"PlayList":{"items":[]},"SOURCE":"s","playerenabled":false})", true, "s",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeAs<PlaylistResponse>(Json::parse(c.json));
    EXPECT_EQ(r.playlist.has_value(), c.hasPlaylist);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.playerEnabled, c.enabled);
  }
}

TEST(Records, PlaylistItemsKeepOrderAndReadWrongTypesAsEmpty) {
  auto p = decodeAs<Playlist>(Json::parse(R"({"id":"p","name":"Main","items":[
      {"id":"i1","layoutId":"L1","layoutName":"One","canvasWidth":1920,"canvasHeight":1080,"durationSeconds":10,"orderIndex":2},
      {"id":"i2","layoutId":3,"durationSeconds":"10","canvasWidth":1.5,"orderIndex":-1},
      "not an item"]})"));
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0], (PlaylistItem{"i1", "L1", "One", 1920, 1080, 10, 2}));
  EXPECT_EQ(p.items[1], (PlaylistItem{"i2", "", "", 0, 0, 0, -1}));
  EXPECT_EQ(p.items[2], PlaylistItem{});
  // A list of the wrong type is an empty list.
  EXPECT_TRUE(decodeAs<Playlist>(Json::parse(R"({"items":{"a":1}})")).items.empty());
}

TEST(Records, StoredPlaylistFormAndRoundTrip) {
  PlaylistResponse bare;
  EXPECT_EQ(encodeRecord(bare).dump(), R"({"playlist":null,"source":""})");

  PlaylistResponse full;
  full.playlist = Playlist{"p", "Main", {PlaylistItem{"i1", "L1", "One", 1920, 1080, 10, 0}}};
  full.source = "schedule";
  full.fallbackVideoUrl = "https://v/f.mp4";
  full.playerEnabled = false;
  EXPECT_EQ(encodeRecord(full).dump(),
            R"({"fallbackVideoUrl":"https://v/f.mp4","playerEnabled":false,"playlist":{"id":"p","items":[)"
            R"({"canvasHeight":1080,"canvasWidth":1920,"durationSeconds":10,"id":"i1","layoutId":"L1",)"
            R"("layoutName":"One","orderIndex":0}],"name":"Main"},"source":"schedule"})");

  for (const auto& rec : {bare, full}) {
    EXPECT_EQ(decodeAs<PlaylistResponse>(Json::parse(encodeRecord(rec).dump())), rec);
  }
  PlaylistResponse on = full;
  on.playerEnabled = true;
  EXPECT_EQ(decodeAs<PlaylistResponse>(encodeRecord(on)).playerEnabled, std::optional<bool>(true));
}

TEST(Records, LayoutWidgetsCarryTheirSettingsObject) {
  auto l = decodeAs<Layout>(Json::parse(R"({"ID":"L","name":"Lobby","canvasWidth":1280,"canvasHeight":720,
      "pages":[{"id":"p1","orderIndex":1,"durationSec":30,"widgets":[
        {"id":"w1","type":"clock","x":10,"y":20,"width":300,"height":100,"zIndex":4,
         "configJson":{"format":"HH:mm","nested":{"a":[1,2]}}},
        {"id":"w2","type":"text","configJson":"{\"text\":\"not an object\"}"},
        {"id":"w3","type":"text"}]}]})"));
  EXPECT_EQ(l.id, "L");
  EXPECT_EQ(l.canvasHeight, 720);
  ASSERT_EQ(l.pages.size(), 1u);
  const auto& ws = l.pages[0].widgets;
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].zIndex, 4);
  EXPECT_EQ(ws[0].height, 100);
  EXPECT_EQ(ws[0].configJson, Json::parse(R"({"format":"HH:mm","nested":{"a":[1,2]}})"));
  for (int i : {1, 2}) {
    EXPECT_TRUE(ws[i].configJson.is_object());
    EXPECT_TRUE(ws[i].configJson.empty());
  }
}

TEST(Records, OtherRecordsDecode) {
  auto pr = decodeAs<PairRequestResponse>(
      Json::parse(R"({"PairingCode":"ABC123","expiresat":"2026-01-01T00:10:00Z","requestSecret":"rs","preauthorised":true})"));
  EXPECT_EQ(pr.pairingCode, "ABC123");
  EXPECT_EQ(pr.expiresAt, "2026-01-01T00:10:00Z");
  EXPECT_EQ(pr.requestSecret, "rs");
  EXPECT_TRUE(pr.preauthorised);

  auto ps = decodeAs<PairStatusResponse>(Json::parse(R"({"status":"APPROVED","token":"t","plan":"pro","expiresAt":"x"})"));
  EXPECT_EQ(ps.status, "APPROVED");
  EXPECT_EQ(ps.token, "t");
  EXPECT_EQ(ps.plan, "pro");

  auto m = decodeAs<UpdateManifest>(Json::parse(
      R"({"updateAvailable":true,"version":"0.3.0","url":"u","sha256":"h","signature":"s","mandatory":"yes","latestVersion":"0.3.0"})"));
  EXPECT_TRUE(m.updateAvailable);
  EXPECT_FALSE(m.mandatory);  // a text is not a boolean
  EXPECT_EQ(m.sha256, "h");
  EXPECT_EQ(m.latestVersion, "0.3.0");

  auto media = decodeAs<MediaResponse>(Json::parse(R"({"url":"a","playbackUrl":"b","fileKey":"k"})"));
  EXPECT_EQ(media.url, "a");
  EXPECT_EQ(media.playbackUrl, "b");

  auto cmd = decodeAs<Command>(Json::parse(R"({"id":"c","type":"x","payload":"text","createdAt":"t"})"));
  EXPECT_TRUE(cmd.payload.is_null());
  EXPECT_EQ(cmd.createdAt, "t");

  // A value that is not an object leaves every field empty.
  auto none = decodeAs<TokenRefreshResponse>(Json::array({1, 2}));
  EXPECT_TRUE(none.token.empty());
  EXPECT_TRUE(decodeAs<Layout>(Json("layout")).pages.empty());
}

TEST(ApiErrorText, FormsAndAuthRecognition) {
  EXPECT_EQ((ApiError{502, ""}.message()), "api error (502)");
  EXPECT_EQ((ApiError{404, "404 Not Found"}.message()), "api error (404): 404 Not Found");
  Error e = apiError(401, "{}");
  EXPECT_EQ(e.message(), "api error (401): {}");
  EXPECT_TRUE(isAuthError(e));
  EXPECT_TRUE(isAuthError(Error::wrapWith("refresh failed", apiError(403, ""))));
  for (int status : {400, 404, 405, 409, 500}) EXPECT_FALSE(isAuthError(apiError(status, ""))) << status;
  // A plain error that merely says 401 is not a service reply.
  EXPECT_FALSE(isAuthError(Error("api error (401): forged")));
}

#include <set>

#include "support/build_paths.hpp"
#include "harness.hpp"

namespace ostrel::service::testing {
namespace {

class ContentTest : public ServiceTest {
protected:
  // A content folder of the test's own, with a media file it wrote itself.
  void useOwnContent() {
    fs::path c = root / "content";
    fs::create_directories(c / "layouts");
    fs::create_directories(c / "media");
    ASSERT_TRUE(writeFileAtomic(c / "layouts" / "one.json", R"({"name":"One","canvasWidth":1280,"canvasHeight":720,
      "pages":[{"durationSec":7,"widgets":[{"id":"m","type":"MEDIA","x":1,"y":2,"width":3,"height":4,"zIndex":5,
      "configJson":{"assetId":"pic"}},{"id":"w","type":"WEBPAGE","configJson":{"url":"{{serviceUrl}}/media-files/page.html"}}]}]})"));
    ASSERT_TRUE(writeFileAtomic(c / "playlist.json", R"({"id":"pl","name":"Mine","items":[{"layoutId":"one","durationSeconds":15}]})"));
    ASSERT_TRUE(writeFileAtomic(c / "media" / "index.json", R"({"assets":[{"id":"pic","file":"pic.png"},{"id":"gone","file":"gone.mp4"}]})"));
    picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
    ASSERT_TRUE(writeFileAtomic(c / "media" / "pic.png", picture));
    options.contentDir = c;
  }
  std::string picture;
};

TEST_F(ContentTest, PlaylistReplyCarriesEveryItemKeyAndAbsoluteFallback) {
  start();
  std::string token = pairDevice("dev-a");
  auto r = get("/player/playlist", token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  Json j = r.json();
  EXPECT_EQ(j["source"], "default");
  EXPECT_EQ(j["playerEnabled"], true);
  EXPECT_EQ(j["fallbackVideoUrl"], base + "/media-files/sample-loop.mp4");
  const Json& items = j["playlist"]["items"];
  ASSERT_GE(items.size(), 2u);
  for (size_t i = 0; i < items.size(); ++i) {
    for (const char* k : {"id", "layoutId", "layoutName"}) EXPECT_TRUE(items[i][k].is_string()) << k;
    for (const char* k : {"canvasWidth", "canvasHeight", "durationSeconds", "orderIndex"})
      EXPECT_TRUE(items[i][k].is_number_integer()) << k;
    EXPECT_EQ(items[i]["orderIndex"], i);
  }
  EXPECT_EQ(items[0]["layoutId"], "welcome");
  EXPECT_EQ(items[0]["layoutName"], "Welcome");
  EXPECT_EQ(items[0]["canvasWidth"], 1920);
}

TEST_F(ContentTest, AdminSwitchesThePlayerOffAndTheAssignment) {
  start();
  std::string token = pairDevice("dev-a");
  ASSERT_EQ(admin("POST", "devices/dev-a", Json{{"playerEnabled", false}}).status, 200);
  EXPECT_EQ(get("/player/playlist", token).json()["playerEnabled"], false);

  ASSERT_EQ(admin("POST", "devices/dev-a", Json{{"playlistId", nullptr}}).status, 200);
  Json j = get("/player/playlist", token).json();
  EXPECT_TRUE(j["playlist"].is_null());
  EXPECT_EQ(j["source"], "unpaired");

  ASSERT_EQ(admin("PUT", "playlists/lobby", Json{{"name", "Lobby"}, {"items", {{{"layoutId", "welcome"}}}}}).status, 200);
  ASSERT_EQ(admin("POST", "devices/dev-a", Json{{"playlistId", "lobby"}, {"playerEnabled", true}}).status, 200);
  j = get("/player/playlist", token).json();
  EXPECT_EQ(j["source"], "device");
  EXPECT_EQ(j["playlist"]["name"], "Lobby");
  EXPECT_EQ(j["playlist"]["items"].size(), 1u);
  EXPECT_EQ(admin("POST", "devices/dev-a", Json{{"playlistId", "nope"}}).status, 400);
  EXPECT_EQ(admin("POST", "devices/dev-a", Json{{"playerEnabled", "no"}}).status, 400);
}

TEST_F(ContentTest, NoDefaultPlaylistMeansUnpaired) {
  useOwnContent();
  fs::remove(options.contentDir / "playlist.json");
  start();
  Json j = get("/player/playlist", pairDevice("dev-a")).json();
  EXPECT_TRUE(j["playlist"].is_null());
  EXPECT_EQ(j["source"], "unpaired");
  EXPECT_FALSE(j.contains("fallbackVideoUrl"));
}

TEST_F(ContentTest, LayoutReplyIsCompleteWithServiceAddressFilledIn) {
  useOwnContent();
  start();
  std::string token = pairDevice("dev-a");
  auto r = get("/player/layouts/one", token);
  ASSERT_EQ(r.status, 200);
  Json l = r.json()["layout"];
  EXPECT_EQ(l["id"], "one");
  EXPECT_EQ(l["name"], "One");
  EXPECT_EQ(l["canvasWidth"], 1280);
  const Json& page = l["pages"][0];
  EXPECT_EQ(page["durationSec"], 7);
  EXPECT_EQ(page["orderIndex"], 0);
  EXPECT_TRUE(page["id"].is_string());
  const Json& w = page["widgets"][0];
  EXPECT_EQ(w["type"], "MEDIA");
  EXPECT_EQ(w["zIndex"], 5);
  EXPECT_EQ(w["configJson"]["assetId"], "pic");
  const Json& web = page["widgets"][1];
  EXPECT_EQ(web["x"], 0);
  EXPECT_EQ(web["configJson"]["url"], base + "/media-files/page.html");
  EXPECT_EQ(get("/player/layouts/missing", token).status, 404);
  EXPECT_EQ(get("/player/layouts/..", token).status, 404);
}

TEST_F(ContentTest, MediaLookupGivesADownloadableAbsoluteAddress) {
  useOwnContent();
  start();
  std::string token = pairDevice("dev-a");
  auto r = get("/player/media/pic", token);
  ASSERT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["url"], base + "/media-files/pic.png");
  EXPECT_EQ(j["playbackUrl"], j["url"]);
  EXPECT_EQ(j["fileKey"], "media/pic.png");

  // Downloads carry no token, as the player's downloader sends none.
  auto file = get(j["url"].get<std::string>().substr(base.size()));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.contentType, "image/png");
  EXPECT_EQ(file.header("Content-Length"), std::to_string(picture.size()));
  EXPECT_EQ(file.body, picture);

  EXPECT_EQ(get("/player/media/gone", token).status, 404);  // listed, file missing
  EXPECT_EQ(get("/player/media/nothing", token).status, 404);
  EXPECT_EQ(get("/media-files/nothing.png").status, 404);
  EXPECT_EQ(get("/media-files/..%2Fplaylist.json").status, 404);
}

TEST_F(ContentTest, EditedLayoutReachesThePlayerAndCanBeReverted) {
  useOwnContent();
  start();
  std::string token = pairDevice("dev-a");
  Json edited = get("/player/layouts/one", token).json()["layout"];
  edited["pages"][0]["widgets"][0]["type"] = "TEXT";
  edited["pages"][0]["widgets"][0]["configJson"] = Json{{"text", "Edited at run time"}};
  auto put = admin("PUT", "layouts/one", edited);
  ASSERT_EQ(put.status, 200) << put.body;
  Json now = get("/player/layouts/one", token).json()["layout"];
  EXPECT_EQ(now["pages"][0]["widgets"][0]["configJson"]["text"], "Edited at run time");
  // The content folder itself is left as it was.
  EXPECT_NE(readFile(options.contentDir / "layouts" / "one.json")->find("MEDIA"), std::string::npos);

  ASSERT_EQ(admin("DELETE", "layouts/one").status, 200);
  EXPECT_EQ(get("/player/layouts/one", token).json()["layout"]["pages"][0]["widgets"][0]["type"], "MEDIA");
  EXPECT_EQ(admin("DELETE", "layouts/one").status, 404);

  // A new layout and a playlist that uses it.
  ASSERT_EQ(admin("PUT", "layouts/fresh", Json{{"pages", Json::array()}}).status, 200);
  ASSERT_EQ(admin("PUT", "playlist", Json{{"items", {{{"layoutId", "fresh"}, {"durationSeconds", 4}}}}}).status, 200);
  Json pl = get("/player/playlist", token).json();
  ASSERT_EQ(pl["playlist"]["items"].size(), 1u);
  EXPECT_EQ(pl["playlist"]["items"][0]["layoutId"], "fresh");
  EXPECT_EQ(pl["playlist"]["items"][0]["durationSeconds"], 4);
}

TEST_F(ContentTest, InvalidEditsAre400WithTheOffendingKey) {
  useOwnContent();
  start();
  struct Case {
    std::string name, path, body, mentions;
  } cases[] = {
      {"not an object", "layouts/x", "[1]", "object"},
      {"pages not a list", "layouts/x", R"({"pages":{}})", "pages"},
      {"widget without type", "layouts/x", R"({"pages":[{"widgets":[{"x":1}]}]})", "pages[0].widgets[0].type"},
      {"x a string", "layouts/x", R"({"pages":[{"widgets":[{"type":"TEXT","x":"10"}]}]})", "pages[0].widgets[0].x"},
      {"fractional width", "layouts/x", R"({"pages":[{"widgets":[{"type":"TEXT","width":1.5}]}]})", "width"},
      {"config a list", "layouts/x", R"({"pages":[{"widgets":[{"type":"TEXT","configJson":[]}]}]})", "configJson"},
      {"zero canvas", "layouts/x", R"({"canvasWidth":0})", "canvasWidth"},
      {"unsafe id", "layouts/a%20b", R"({"pages":[]})", "layout id"},
      {"items missing", "playlist", R"({"name":"x"})", "items"},
      {"unknown layout", "playlist", R"({"items":[{"layoutId":"ghost"}]})", "ghost"},
      {"duration a string", "playlist", R"({"items":[{"layoutId":"one","durationSeconds":"5"}]})", "durationSeconds"},
      {"broken JSON", "layouts/x", R"({"pages":)", "JSON"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/admin/" + c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_NE(r.json().value("error", "").find(c.mentions), std::string::npos) << c.name << ": " << r.body;
  }
  // Nothing of the refused edits took effect.
  EXPECT_EQ(admin("GET", "layouts/x").status, 404);
}

TEST_F(ContentTest, BrokenContentFileIsAClearErrorNotACrash) {
  useOwnContent();
  ASSERT_TRUE(writeFileAtomic(options.contentDir / "layouts" / "bad.json", "{\"pages\": [ {"));
  start();
  std::string token = pairDevice("dev-a");
  auto r = get("/player/layouts/bad", token);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json().value("error", "").find("bad.json"), std::string::npos) << r.body;
  EXPECT_EQ(get("/player/layouts/one", token).status, 200);
}

// The sample content is the demo and the end-to-end fixture: it must show
// every widget type and refer only to media it has.
TEST_F(ContentTest, SampleContentUsesEveryWidgetTypeAndKnownMedia) {
  ContentStore store(OSTREL_SERVICE_CONTENT_DIR, root / "overlay", {});
  auto pl = store.playlist("");
  ASSERT_TRUE(pl && *pl);
  ASSERT_GE((**pl)["items"].size(), 2u);
  std::set<std::string> types;
  std::set<std::string> assetIds;
  std::set<std::string> known;
  for (const auto& m : store.mediaList()) known.insert(m.id);
  for (const auto& item : (**pl)["items"]) {
    auto l = store.layout(item["layoutId"].get<std::string>());
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(*l) << item["layoutId"];
    prepareLayoutForDevice(**l, "http://127.0.0.1:3000");
    for (const auto& page : (**l)["pages"])
      for (const auto& w : page["widgets"]) {
        types.insert(w["type"].get<std::string>());
        if (w["type"] == "MEDIA") assetIds.insert(w["configJson"]["assetId"].get<std::string>());
        if (w["type"] == "QRCODE") {
          EXPECT_FALSE(w["configJson"].value("qrPath", "").empty());
        }
        EXPECT_EQ(w["configJson"].dump().find("{{serviceUrl}}"), std::string::npos);
      }
  }
  for (const char* t : {"TEXT", "CLOCK", "MEDIA", "WEBPAGE", "SHAPE", "ICON", "QRCODE", "IPTV", "RSS", "WEATHER"})
    EXPECT_TRUE(types.contains(t)) << t;
  for (const auto& id : assetIds) EXPECT_TRUE(known.contains(id)) << id;
}

}  // namespace
}  // namespace ostrel::service::testing

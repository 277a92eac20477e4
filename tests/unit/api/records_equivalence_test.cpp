// The field tables against the hand-written coders they replaced
// (records_before.cpp): both decode the same documents into equal records,
// and both encode those records, and records built in code, into the same
// bytes. The documents are every record's full form and, for every key of
// every object in it, that key missing, spelt in other letter cases, and
// holding a value of each JSON type.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "api/records.hpp"
#include "unit/api/records_before.hpp"

using namespace ostrel;

namespace {

// Values put in place of a field or of a whole document: every JSON type,
// text beyond ASCII, and numbers at and beyond the edges of int64_t.
const std::vector<Json>& replacements() {
  static const std::vector<Json> values = {
      nullptr,
      "",
      "text",
      "Zürich 東京 🙂 \u00e9",
      0,
      -1,
      42,
      2.5,
      3.0,
      -7.0,
      1e300,
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      uint64_t{9223372036854775808ull},
      true,
      false,
      Json::array(),
      Json::array({1, "a", nullptr, Json::object(), Json::array()}),
      Json::object(),
      Json::parse(R"({"id":"x","items":[{"id":"y"}],"nested":{"a":[1,2]}})"),
  };
  return values;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Every object inside doc, doc itself included, by its pointer.
void objectsIn(const Json& doc, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
  if (doc.is_object()) {
    out.push_back(at);
    for (auto it = doc.begin(); it != doc.end(); ++it) objectsIn(it.value(), at / it.key(), out);
  } else if (doc.is_array()) {
    for (size_t i = 0; i < doc.size(); ++i) objectsIn(doc[i], at / i, out);
  }
}

struct Input {
  std::string name;
  Json doc;
  // A key of the full document is missing: the decoded record must differ
  // from the full one, which proves the document's keys are all read.
  bool lacksAKey = false;
};

std::vector<Input> variantsOf(const Json& full) {
  std::vector<Input> out{{"full", full}};
  for (const Json& v : replacements()) out.push_back({"whole document " + v.dump(), v});
  std::vector<Json::json_pointer> objects;
  objectsIn(full, Json::json_pointer(), objects);
  for (const auto& at : objects) {
    const std::string where = "at '" + at.to_string() + "' ";
    const Json& object = full[at];
    {
      Json d = full;
      d[at]["unknownKey"] = Json::array({"ignored", 1});
      out.push_back({where + "an unknown key", d});
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string key = it.key();
      {
        Json d = full;
        d[at].erase(key);
        out.push_back({where + key + " missing", d, true});
      }
      if (upper(key) != key) {
        Json d = full;
        d[at].erase(key);
        d[at][upper(key)] = it.value();
        out.push_back({where + key + " in upper case", d});
        // An exact match wins over one in other case.
        Json twin = full;
        twin[at][upper(key)] = "twin";
        out.push_back({where + key + " beside a twin in upper case", twin});
        if (capitalised(key) != key && capitalised(key) != upper(key)) {
          // Two spellings, neither exact.
          Json two = d;
          two[at][capitalised(key)] = Json::array({"second"});
          out.push_back({where + key + " in two other cases", two});
        }
      }
      for (const Json& v : replacements()) {
        Json d = full;
        d[at][key] = v;
        out.push_back({where + key + " = " + v.dump(), d});
      }
    }
  }
  return out;
}

// The bytes as the player writes its cache files.
std::string bytes(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The raw value is left out: a Json converts to too many things.
template <class T>
concept Encodable = !std::is_same_v<T, Json> && requires(const T& t) { before::encodeRecord(t); };

template <class T>
void expectSameAsBefore(const Json& full) {
  const T fullBefore = before::decodeAs<T>(full);
  const std::vector<Input> inputs = variantsOf(full);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name + ": " + in.doc.dump());
    const T was = before::decodeAs<T>(in.doc);
    const T now = decodeAs<T>(in.doc);
    EXPECT_TRUE(now == was);
    if (in.lacksAKey) {
      EXPECT_FALSE(was == fullBefore);
    }
    // Decoding over a filled record sets every field, as decoding into a
    // fresh one does.
    T reusedBefore = fullBefore;
    before::decodeRecord(in.doc, reusedBefore);
    T reused = decodeAs<T>(full);
    decodeRecord(in.doc, reused);
    EXPECT_TRUE(reused == reusedBefore);
    EXPECT_TRUE(reused == was);
    if constexpr (Encodable<T>) {
      EXPECT_EQ(bytes(encodeRecord(now)), bytes(before::encodeRecord(was)));
    }
  }
}

constexpr const char* kPlaylistResponse = R"({"playlist":{"id":"p1","name":"Main 東京","items":[
    {"id":"i1","layoutId":"L1","layoutName":"Lobby 🙂","canvasWidth":1920,"canvasHeight":1080,"durationSeconds":15,"orderIndex":1},
    {"id":"i2","layoutId":"L2","layoutName":"Two","canvasWidth":1280,"canvasHeight":720,"durationSeconds":-3,"orderIndex":2}]},
    "source":"schedule","fallbackVideoUrl":"https://cdn.example/f.mp4","playerEnabled":false})";

constexpr const char* kLayout = R"({"id":"L1","name":"Lobby","canvasWidth":1920,"canvasHeight":1080,"pages":[
    {"id":"pg1","name":"First","orderIndex":1,"durationSec":30,"widgets":[
      {"id":"w1","type":"clock","x":10,"y":-20,"width":300,"height":100,"zIndex":4,
       "configJson":{"format":"HH:mm","nested":{"a":[1,2]},"text":"Grüße"}},
      {"id":"w2","type":"text","x":1,"y":2,"width":3,"height":4,"zIndex":-5,"configJson":{"text":"\u00e9"}}]},
    {"id":"pg2","name":"Second","orderIndex":2,"durationSec":5,"widgets":[
      {"id":"w3","type":"image","x":5,"y":6,"width":7,"height":8,"zIndex":9,"configJson":{"src":"a.png"}}]}]})";

constexpr const char* kCommands = R"({"playerId":"pl1","commands":[
    {"id":"c1","type":"Reboot","status":"pending","payload":{"delay":5,"why":"nightly"},"createdAt":"2026-01-01T00:00:00Z"},
    {"id":"c2","type":"screenshot","status":"sent","payload":{"q":1},"createdAt":"2026-01-02T00:00:00Z"}]})";

}  // namespace

TEST(RecordTables, PlaylistAndLayoutDecodeAndEncodeAsBefore) {
  {
    SCOPED_TRACE("PlaylistResponse");
    expectSameAsBefore<PlaylistResponse>(Json::parse(kPlaylistResponse));
  }
  {
    SCOPED_TRACE("Playlist");
    expectSameAsBefore<Playlist>(Json::parse(kPlaylistResponse)["playlist"]);
  }
  {
    SCOPED_TRACE("PlaylistItem");
    expectSameAsBefore<PlaylistItem>(Json::parse(kPlaylistResponse)["playlist"]["items"][0]);
  }
  {
    SCOPED_TRACE("Layout");
    expectSameAsBefore<Layout>(Json::parse(kLayout));
  }
  {
    SCOPED_TRACE("LayoutPage");
    expectSameAsBefore<LayoutPage>(Json::parse(kLayout)["pages"][0]);
  }
  {
    SCOPED_TRACE("LayoutWidget");
    expectSameAsBefore<LayoutWidget>(Json::parse(kLayout)["pages"][0]["widgets"][0]);
  }
  {
    SCOPED_TRACE("raw value");
    expectSameAsBefore<Json>(Json::parse(kLayout));
  }
}

TEST(RecordTables, ServiceRepliesDecodeAsBefore) {
  expectSameAsBefore<PairRequestResponse>(Json::parse(
      R"({"pairingCode":"ABC123","expiresAt":"2026-01-01T00:10:00Z","requestSecret":"rs-ü","preauthorised":true})"));
  expectSameAsBefore<PairStatusResponse>(Json::parse(
      R"({"status":"approved","token":"tök","deviceId":"d1","tenantId":"t1","plan":"pro","expiresAt":"2026-02-01T00:00:00Z"})"));
  expectSameAsBefore<TokenRefreshResponse>(Json::parse(
      R"({"token":"t2","deviceId":"d1","plan":"basic","expiresAt":"2026-03-01T00:00:00Z"})"));
  expectSameAsBefore<MediaResponse>(Json::parse(
      R"({"url":"https://m/a.jpg","playbackUrl":"https://m/a.m3u8","fileKey":"k/ä.jpg"})"));
  expectSameAsBefore<CommandsResponse>(Json::parse(kCommands));
  expectSameAsBefore<Command>(Json::parse(kCommands)["commands"][0]);
  expectSameAsBefore<UpdateManifest>(Json::parse(
      R"({"updateAvailable":true,"version":"0.3.0","url":"https://u/p.exe","sha256":"ab12","signature":"c2ln",)"
      R"("mandatory":true,"notes":"Fixes ✓","latestVersion":"0.3.1","platform":"linux"})"));
  expectSameAsBefore<ActiveOverride>(Json::parse(
      R"({"triggerId":"tr1","layoutId":"L9","expiresAt":"2026-01-01T01:00:00Z"})"));
  expectSameAsBefore<VisionCamera>(Json::parse(
      R"({"id":"cam1","name":"Door","source":"rtsp","streamUrl":"rtsp://10.0.0.2/s","deviceName":"/dev/video0",)"
      R"("demographics":true})"));
  expectSameAsBefore<RemoteSupportTokenResponse>(Json::parse(
      R"({"playerToken":"pt","expiresAt":"2026-01-01T00:05:00Z"})"));
}

// Records the player fills itself may hold what no decoded reply does: text
// that is not UTF-8, a settings value that is not an object.
TEST(RecordTables, RecordsBuiltInCodeEncodeAsBefore) {
  const std::string broken = "bad \xff\xfe text";
  const int64_t most = std::numeric_limits<int64_t>::max();
  const int64_t least = std::numeric_limits<int64_t>::min();

  std::vector<PlaylistResponse> playlists(6);
  playlists[1].playlist = Playlist{};
  playlists[2].playlist = Playlist{broken, "", {PlaylistItem{}, PlaylistItem{"i", broken, "n", most, least, -1, 0}}};
  playlists[2].source = broken;
  playlists[2].fallbackVideoUrl = broken;
  playlists[3].playerEnabled = true;
  playlists[4].playerEnabled = false;
  playlists[4].fallbackVideoUrl = " ";
  playlists[5].source = "unpaired";
  for (size_t i = 0; i < playlists.size(); ++i) {
    SCOPED_TRACE("playlist " + std::to_string(i));
    EXPECT_EQ(bytes(encodeRecord(playlists[i])), bytes(before::encodeRecord(playlists[i])));
    if (playlists[i].playlist) {
      EXPECT_EQ(bytes(encodeRecord(*playlists[i].playlist)), bytes(before::encodeRecord(*playlists[i].playlist)));
    }
  }

  std::vector<Layout> layouts(3);
  layouts[1].pages.resize(2);
  layouts[1].pages[1].widgets.resize(1);
  LayoutWidget odd{broken, "t", most, least, 0, -1, 7, Json()};
  Layout& l = layouts[2];
  l = Layout{"L", broken, 1, 2, {LayoutPage{"p", "n", 3, 4, {}}}};
  for (Json config : {Json(), Json::array({1, 2}), Json("text"), Json(broken), Json::parse(R"({"a":{"b":[null]}})")}) {
    odd.configJson = config;
    l.pages[0].widgets.push_back(odd);
  }
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE("layout " + std::to_string(i));
    EXPECT_EQ(bytes(encodeRecord(layouts[i])), bytes(before::encodeRecord(layouts[i])));
    for (const auto& page : layouts[i].pages) {
      EXPECT_EQ(bytes(encodeRecord(page)), bytes(before::encodeRecord(page)));
      for (const auto& w : page.widgets) EXPECT_EQ(bytes(encodeRecord(w)), bytes(before::encodeRecord(w)));
    }
  }
}

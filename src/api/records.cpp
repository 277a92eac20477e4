#include "api/records.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/text.hpp"

namespace ostrel {

namespace {

// What a field does beyond what the type of its member says.
enum class Rule {
  plain,
  // Text is left out while empty, an optional while absent (rather than
  // written as null).
  omitWhenEmpty,
  // A raw value is kept only when it is an object; anything else reads as an
  // empty object ...
  objectOrEmpty,
  // ... or as null.
  objectOrNull,
};

// What a field holds; the type of its member decides.
enum class Kind { text, number, flag, optionalFlag, raw, optionalRecord, records };

template <class V>
struct KindOf;
template <>
struct KindOf<std::string> : std::integral_constant<Kind, Kind::text> {};
template <>
struct KindOf<int64_t> : std::integral_constant<Kind, Kind::number> {};
template <>
struct KindOf<bool> : std::integral_constant<Kind, Kind::flag> {};
template <>
struct KindOf<std::optional<bool>> : std::integral_constant<Kind, Kind::optionalFlag> {};
template <>
struct KindOf<Json> : std::integral_constant<Kind, Kind::raw> {};
template <class R>
struct KindOf<std::optional<R>> : std::integral_constant<Kind, Kind::optionalRecord> {};
template <class R>
struct KindOf<std::vector<R>> : std::integral_constant<Kind, Kind::records> {};

// One field of record R: its key, and how its member is read from an object
// and written into one. Reading never fails: a key that is missing or holds
// a value of the wrong type leaves the member empty.
template <class R>
struct Field {
  std::string_view key;  // as the service spells it; matched in any letter case
  Kind kind;
  Rule rule;
  void (*read)(const Json& j, const Field& f, R& out);
  void (*write)(const R& in, const Field& f, Json& out);
};

// The fields of each record, one specialisation per record, in the order they
// are read and written. A record without one does not compile.
template <class R>
struct Fields;

template <class R>
void decodeFields(const Json& j, R& out) {
  for (const Field<R>& f : Fields<R>::list) f.read(j, f, out);
}

template <class R>
Json encodeFields(const R& in) {
  Json j = Json::object();
  for (const Field<R>& f : Fields<R>::list) f.write(in, f, j);
  return j;
}

void readValue(const Json& j, std::string_view key, Rule, std::string& out) { out = jsonString(j, key); }
void readValue(const Json& j, std::string_view key, Rule, int64_t& out) { out = jsonInt(j, key); }
void readValue(const Json& j, std::string_view key, Rule, bool& out) { out = jsonBool(j, key); }
void readValue(const Json& j, std::string_view key, Rule, std::optional<bool>& out) { out = jsonOptBool(j, key); }

void readValue(const Json& j, std::string_view key, Rule rule, Json& out) {
  const Json* v = jsonFind(j, key);
  if (v && v->is_object()) out = *v;
  else out = rule == Rule::objectOrEmpty ? Json::object() : Json();
}

// Only an object is a record; null, or anything else, means none.
template <class R>
void readValue(const Json& j, std::string_view key, Rule, std::optional<R>& out) {
  const Json* v = jsonFind(j, key);
  if (!v || !v->is_object()) {
    out = std::nullopt;
    return;
  }
  R record{};
  decodeFields(*v, record);
  out = std::move(record);
}

// A list of the wrong type is an empty list; an element that is no object is
// an empty record, so the list keeps its length and order.
template <class R>
void readValue(const Json& j, std::string_view key, Rule, std::vector<R>& out) {
  std::vector<R> list;
  if (const Json* v = jsonFind(j, key); v && v->is_array()) {
    for (const Json& e : *v) {
      R record{};
      decodeFields(e, record);
      list.push_back(std::move(record));
    }
  }
  out = std::move(list);
}

void writeValue(Json& j, std::string_view key, Rule rule, const std::string& v) {
  if (rule == Rule::omitWhenEmpty && v.empty()) return;
  j[std::string(key)] = v;
}
void writeValue(Json& j, std::string_view key, Rule, int64_t v) { j[std::string(key)] = v; }
void writeValue(Json& j, std::string_view key, Rule, bool v) { j[std::string(key)] = v; }
void writeValue(Json& j, std::string_view key, Rule, const Json& v) { j[std::string(key)] = v; }

void writeAbsent(Json& j, std::string_view key, Rule rule) {
  if (rule != Rule::omitWhenEmpty) j[std::string(key)] = Json();
}

void writeValue(Json& j, std::string_view key, Rule rule, const std::optional<bool>& v) {
  if (v) j[std::string(key)] = *v;
  else writeAbsent(j, key, rule);
}

template <class R>
void writeValue(Json& j, std::string_view key, Rule rule, const std::optional<R>& v) {
  if (v) j[std::string(key)] = encodeFields(*v);
  else writeAbsent(j, key, rule);
}

template <class R>
void writeValue(Json& j, std::string_view key, Rule, const std::vector<R>& v) {
  Json list = Json::array();
  for (const R& e : v) list.push_back(encodeFields(e));
  j[std::string(key)] = std::move(list);
}

template <class P>
struct MemberTraits;
template <class R, class V>
struct MemberTraits<V R::*> {
  using Record = R;
  using Value = V;
};

// The row of member M under key.
template <auto M>
constexpr Field<typename MemberTraits<decltype(M)>::Record> field(std::string_view key, Rule rule = Rule::plain) {
  using R = typename MemberTraits<decltype(M)>::Record;
  using V = typename MemberTraits<decltype(M)>::Value;
  return Field<R>{
      .key = key,
      .kind = KindOf<V>::value,
      .rule = rule,
      .read = [](const Json& j, const Field<R>& f, R& out) { readValue(j, f.key, f.rule, out.*M); },
      .write = [](const R& in, const Field<R>& f, Json& out) { writeValue(out, f.key, f.rule, in.*M); },
  };
}

// The tables. A record's table comes before those of the records holding it,
// whose rows read and write it through its table.

template <>
struct Fields<PairRequestResponse> {
  using R = PairRequestResponse;
  static constexpr Field<R> list[] = {
      field<&R::pairingCode>("pairingCode"),
      field<&R::expiresAt>("expiresAt"),
      field<&R::requestSecret>("requestSecret"),
      field<&R::preauthorised>("preauthorised"),
  };
};

template <>
struct Fields<PairStatusResponse> {
  using R = PairStatusResponse;
  static constexpr Field<R> list[] = {
      field<&R::status>("status"),
      field<&R::token>("token"),
      field<&R::deviceId>("deviceId"),
      field<&R::tenantId>("tenantId"),
      field<&R::plan>("plan"),
      field<&R::expiresAt>("expiresAt"),
  };
};

template <>
struct Fields<TokenRefreshResponse> {
  using R = TokenRefreshResponse;
  static constexpr Field<R> list[] = {
      field<&R::token>("token"),
      field<&R::deviceId>("deviceId"),
      field<&R::plan>("plan"),
      field<&R::expiresAt>("expiresAt"),
  };
};

template <>
struct Fields<PlaylistItem> {
  using R = PlaylistItem;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::layoutId>("layoutId"),
      field<&R::layoutName>("layoutName"),
      field<&R::canvasWidth>("canvasWidth"),
      field<&R::canvasHeight>("canvasHeight"),
      field<&R::durationSeconds>("durationSeconds"),
      field<&R::orderIndex>("orderIndex"),
  };
};

template <>
struct Fields<Playlist> {
  using R = Playlist;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::items>("items"),
  };
};

template <>
struct Fields<PlaylistResponse> {
  using R = PlaylistResponse;
  static constexpr Field<R> list[] = {
      // Only an object is a playlist; none is written as null.
      field<&R::playlist>("playlist"),
      field<&R::source>("source"),
      field<&R::fallbackVideoUrl>("fallbackVideoUrl", Rule::omitWhenEmpty),
      field<&R::playerEnabled>("playerEnabled", Rule::omitWhenEmpty),
  };
};

template <>
struct Fields<LayoutWidget> {
  using R = LayoutWidget;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::type>("type"),
      field<&R::x>("x"),
      field<&R::y>("y"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::zIndex>("zIndex"),
      // Always an object: empty when absent or not an object.
      field<&R::configJson>("configJson", Rule::objectOrEmpty),
  };
};

template <>
struct Fields<LayoutPage> {
  using R = LayoutPage;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::orderIndex>("orderIndex"),
      field<&R::durationSec>("durationSec"),
      field<&R::widgets>("widgets"),
  };
};

template <>
struct Fields<Layout> {
  using R = Layout;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::canvasWidth>("canvasWidth"),
      field<&R::canvasHeight>("canvasHeight"),
      field<&R::pages>("pages"),
  };
};

template <>
struct Fields<MediaResponse> {
  using R = MediaResponse;
  static constexpr Field<R> list[] = {
      field<&R::url>("url"),
      field<&R::playbackUrl>("playbackUrl"),
      field<&R::fileKey>("fileKey"),
  };
};

template <>
struct Fields<Command> {
  using R = Command;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::type>("type"),
      field<&R::status>("status"),
      // Null when absent or not an object.
      field<&R::payload>("payload", Rule::objectOrNull),
      field<&R::createdAt>("createdAt"),
  };
};

template <>
struct Fields<CommandsResponse> {
  using R = CommandsResponse;
  static constexpr Field<R> list[] = {
      field<&R::playerId>("playerId"),
      field<&R::commands>("commands"),
  };
};

template <>
struct Fields<UpdateManifest> {
  using R = UpdateManifest;
  static constexpr Field<R> list[] = {
      field<&R::updateAvailable>("updateAvailable"),
      field<&R::version>("version"),
      field<&R::url>("url"),
      field<&R::sha256>("sha256"),
      field<&R::signature>("signature"),
      field<&R::mandatory>("mandatory"),
      field<&R::notes>("notes"),
      field<&R::latestVersion>("latestVersion"),
      field<&R::platform>("platform"),
  };
};

template <>
struct Fields<ActiveOverride> {
  using R = ActiveOverride;
  static constexpr Field<R> list[] = {
      field<&R::triggerId>("triggerId"),
      field<&R::layoutId>("layoutId"),
      field<&R::expiresAt>("expiresAt"),
  };
};

template <>
struct Fields<VisionCamera> {
  using R = VisionCamera;
  static constexpr Field<R> list[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::source>("source"),
      field<&R::streamUrl>("streamUrl"),
      field<&R::deviceName>("deviceName"),
      field<&R::demographics>("demographics"),
  };
};

template <>
struct Fields<RemoteSupportTokenResponse> {
  using R = RemoteSupportTokenResponse;
  static constexpr Field<R> list[] = {
      field<&R::playerToken>("playerToken"),
      field<&R::expiresAt>("expiresAt"),
  };
};

constexpr bool ruleFits(Rule rule, Kind kind) {
  switch (rule) {
    case Rule::plain:
      // A raw value says which of the two it falls back to.
      return kind != Kind::raw;
    case Rule::omitWhenEmpty:
      return kind == Kind::text || kind == Kind::optionalFlag || kind == Kind::optionalRecord;
    case Rule::objectOrEmpty:
    case Rule::objectOrNull:
      return kind == Kind::raw;
  }
  return false;
}

// Keys are matched in any letter case, so two of one record may not differ by
// case alone; each member has one row; a rule fits the kind of its member.
template <class R>
constexpr bool fieldsAreSound() {
  const auto& list = Fields<R>::list;
  for (size_t i = 0; i < std::size(list); ++i) {
    if (list[i].key.empty() || !ruleFits(list[i].rule, list[i].kind)) return false;
    for (size_t k = i + 1; k < std::size(list); ++k)
      if (equalsFold(list[i].key, list[k].key) || list[i].read == list[k].read) return false;
  }
  return true;
}

template <class... R>
constexpr bool allSound() {
  return (fieldsAreSound<R>() && ...);
}
static_assert(allSound<PairRequestResponse, PairStatusResponse, TokenRefreshResponse, PlaylistItem, Playlist,
                       PlaylistResponse, LayoutWidget, LayoutPage, Layout, MediaResponse, Command, CommandsResponse,
                       UpdateManifest, ActiveOverride, VisionCamera, RemoteSupportTokenResponse>(),
              "a record's fields: a key twice, a member twice, or a rule that does not fit its member");

}  // namespace

void decodeRecord(const Json& j, PairRequestResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, PairStatusResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, TokenRefreshResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, PlaylistItem& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, Playlist& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, PlaylistResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, LayoutWidget& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, LayoutPage& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, Layout& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, MediaResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, Command& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, CommandsResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, UpdateManifest& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, ActiveOverride& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, VisionCamera& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, RemoteSupportTokenResponse& out) { decodeFields(j, out); }
void decodeRecord(const Json& j, Json& out) { out = j; }

Json encodeRecord(const PlaylistItem& item) { return encodeFields(item); }
Json encodeRecord(const Playlist& playlist) { return encodeFields(playlist); }
Json encodeRecord(const PlaylistResponse& resp) { return encodeFields(resp); }
Json encodeRecord(const LayoutWidget& widget) { return encodeFields(widget); }
Json encodeRecord(const LayoutPage& page) { return encodeFields(page); }
Json encodeRecord(const Layout& layout) { return encodeFields(layout); }

}  // namespace ostrel

#include "content.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.hpp"
#include "qr.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

// Reads an integer key: missing gives the fallback, a whole number is taken,
// anything else is an error naming the key.
Result<int64_t> intKey(const Json& obj, const char* key, int64_t fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
  }
  return fail(where + key + " must be an integer");
}

Result<std::string> stringKey(const Json& obj, const char* key, const std::string& fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(where + key + " must be a string");
  return it->get<std::string>();
}

// QR widgets may carry the text to encode as "qrData"; the symbol's path is
// computed here, as a dashboard would do on publishing.
void fillQrPath(Json& config) {
  auto data = config.find("qrData");
  if (data == config.end() || !data->is_string() || data->get<std::string>().empty()) return;
  auto path = config.find("qrPath");
  if (path != config.end() && path->is_string() && !path->get<std::string>().empty()) return;
  auto symbol = encodeQr(data->get<std::string>());
  if (!symbol) return;  // too long to encode: the player shows its own hint
  config["qrPath"] = qrSvgPath(*symbol);
  config["qrViewBox"] = qrViewBox(*symbol);
}

Result<Json> normalizeWidget(const Json& in, size_t pageIdx, size_t idx) {
  std::string where = "pages[" + std::to_string(pageIdx) + "].widgets[" + std::to_string(idx) + "].";
  if (!in.is_object()) return fail(where.substr(0, where.size() - 1) + " must be an object");
  Json w = Json::object();
  auto id = stringKey(in, "id", "w" + std::to_string(pageIdx) + "-" + std::to_string(idx), where);
  if (!id) return std::unexpected(id.error());
  auto type = stringKey(in, "type", "", where);
  if (!type) return std::unexpected(type.error());
  if (type->empty()) return fail(where + "type is required");
  w["id"] = *id;
  w["type"] = *type;
  for (const char* k : {"x", "y", "width", "height", "zIndex"}) {
    auto v = intKey(in, k, 0, where);
    if (!v) return std::unexpected(v.error());
    w[k] = *v;
  }
  Json config = Json::object();
  if (auto it = in.find("configJson"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return fail(where + "configJson must be an object");
    config = *it;
  }
  w["configJson"] = std::move(config);
  return w;
}

void substitute(Json& v, const std::string& serviceUrl) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    static const std::string marker = "{{serviceUrl}}";
    for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + serviceUrl.size()))
      s.replace(at, marker.size(), serviceUrl);
    v = s;
  } else if (v.is_structured()) {
    for (auto& child : v) substitute(child, serviceUrl);
  }
}

}  // namespace

void prepareLayoutForDevice(Json& layout, const std::string& serviceUrl) {
  for (auto& page : layout["pages"])
    for (auto& widget : page["widgets"]) {
      Json& config = widget["configJson"];
      substitute(config, serviceUrl);
      fillQrPath(config);
    }
}

Result<Json> normalizeLayout(const Json& in, const std::string& id) {
  if (!in.is_object()) return fail("layout must be a JSON object");
  Json out = Json::object();
  out["id"] = id;
  auto name = stringKey(in, "name", id, "");
  if (!name) return std::unexpected(name.error());
  out["name"] = *name;
  auto w = intKey(in, "canvasWidth", 1920, "");
  if (!w) return std::unexpected(w.error());
  auto h = intKey(in, "canvasHeight", 1080, "");
  if (!h) return std::unexpected(h.error());
  if (*w <= 0 || *h <= 0) return fail("canvasWidth and canvasHeight must be above 0");
  out["canvasWidth"] = *w;
  out["canvasHeight"] = *h;
  Json pages = Json::array();
  auto it = in.find("pages");
  if (it != in.end() && !it->is_null()) {
    if (!it->is_array()) return fail("pages must be a list");
    for (size_t p = 0; p < it->size(); ++p) {
      const Json& pin = (*it)[p];
      std::string where = "pages[" + std::to_string(p) + "].";
      if (!pin.is_object()) return fail("pages[" + std::to_string(p) + "] must be an object");
      Json page = Json::object();
      auto pid = stringKey(pin, "id", id + "-page-" + std::to_string(p + 1), where);
      if (!pid) return std::unexpected(pid.error());
      auto pname = stringKey(pin, "name", "Page " + std::to_string(p + 1), where);
      if (!pname) return std::unexpected(pname.error());
      auto order = intKey(pin, "orderIndex", static_cast<int64_t>(p), where);
      if (!order) return std::unexpected(order.error());
      auto dur = intKey(pin, "durationSec", 10, where);
      if (!dur) return std::unexpected(dur.error());
      page["id"] = *pid;
      page["name"] = *pname;
      page["orderIndex"] = *order;
      page["durationSec"] = *dur;
      Json widgets = Json::array();
      auto wit = pin.find("widgets");
      if (wit != pin.end() && !wit->is_null()) {
        if (!wit->is_array()) return fail(where + "widgets must be a list");
        for (size_t i = 0; i < wit->size(); ++i) {
          auto widget = normalizeWidget((*wit)[i], p, i);
          if (!widget) return std::unexpected(widget.error());
          widgets.push_back(std::move(*widget));
        }
      }
      page["widgets"] = std::move(widgets);
      pages.push_back(std::move(page));
    }
  }
  out["pages"] = std::move(pages);
  return out;
}

Result<Json> normalizePlaylist(const Json& in, const std::string& id) {
  if (!in.is_object()) return fail("playlist must be a JSON object");
  Json out = Json::object();
  auto pid = stringKey(in, "id", id.empty() ? "default" : id, "");
  if (!pid) return std::unexpected(pid.error());
  auto name = stringKey(in, "name", *pid, "");
  if (!name) return std::unexpected(name.error());
  auto fallback = stringKey(in, "fallbackVideoUrl", "", "");
  if (!fallback) return std::unexpected(fallback.error());
  out["id"] = *pid;
  out["name"] = *name;
  if (!fallback->empty()) out["fallbackVideoUrl"] = *fallback;
  Json items = Json::array();
  auto it = in.find("items");
  if (it == in.end() || !it->is_array()) return fail("items must be a list");
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& iin = (*it)[i];
    std::string where = "items[" + std::to_string(i) + "].";
    if (!iin.is_object()) return fail("items[" + std::to_string(i) + "] must be an object");
    auto layoutId = stringKey(iin, "layoutId", "", where);
    if (!layoutId) return std::unexpected(layoutId.error());
    if (!isSafeId(*layoutId)) return fail(where + "layoutId must be a non-empty id of letters, digits, '.', '_' or '-'");
    auto iid = stringKey(iin, "id", *pid + "-item-" + std::to_string(i + 1), where);
    if (!iid) return std::unexpected(iid.error());
    auto dur = intKey(iin, "durationSeconds", 0, where);
    if (!dur) return std::unexpected(dur.error());
    items.push_back(Json{{"id", *iid}, {"layoutId", *layoutId}, {"durationSeconds", *dur}});
  }
  out["items"] = std::move(items);
  return out;
}

ContentStore::ContentStore(fs::path contentDir, fs::path overlayDir, std::vector<fs::path> mediaDirs)
    : contentDir_(std::move(contentDir)), overlayDir_(std::move(overlayDir)), mediaDirs_(std::move(mediaDirs)) {}

fs::path ContentStore::playlistPath(const fs::path& root, const std::string& id) const {
  return id.empty() ? root / "playlist.json" : root / "playlists" / (id + ".json");
}

Result<std::optional<Json>> ContentStore::readRecord(const fs::path& edited, const fs::path& original) const {
  for (const fs::path& p : {edited, original}) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    auto text = readFile(p);
    if (!text) return std::unexpected(text.error());
    auto json = parseFirstJson(*text);
    if (!json) return fail(p.string() + ": " + json.error().message());
    return std::optional<Json>(std::move(*json));
  }
  return std::optional<Json>();
}

Result<std::optional<Json>> ContentStore::playlist(const std::string& id) const {
  if (!id.empty() && !isSafeId(id)) return std::optional<Json>();
  auto raw = readRecord(playlistPath(overlayDir_, id), playlistPath(contentDir_, id));
  if (!raw || !*raw) return raw;
  auto norm = normalizePlaylist(**raw, id);
  if (!norm) return fail("playlist " + (id.empty() ? std::string("(default)") : id) + ": " + norm.error().message());
  return std::optional<Json>(std::move(*norm));
}

Result<std::optional<Json>> ContentStore::layout(const std::string& id) const {
  if (!isSafeId(id)) return std::optional<Json>();
  auto raw = readRecord(overlayDir_ / "layouts" / (id + ".json"), contentDir_ / "layouts" / (id + ".json"));
  if (!raw || !*raw) return raw;
  auto norm = normalizeLayout(**raw, id);
  if (!norm) return fail("layout " + id + ": " + norm.error().message());
  return std::optional<Json>(std::move(*norm));
}

namespace {
std::vector<std::string> jsonStems(const std::vector<fs::path>& dirs) {
  std::set<std::string> ids;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      std::string stem = it->path().stem().string();
      if (isSafeId(stem)) ids.insert(stem);
    }
  }
  return {ids.begin(), ids.end()};
}
}  // namespace

std::vector<std::string> ContentStore::playlistIds() const {
  return jsonStems({contentDir_ / "playlists", overlayDir_ / "playlists"});
}

std::vector<std::string> ContentStore::layoutIds() const {
  return jsonStems({contentDir_ / "layouts", overlayDir_ / "layouts"});
}

Result<Json> ContentStore::putLayout(const std::string& id, const Json& record) {
  if (!isSafeId(id)) return fail("layout id must be letters, digits, '.', '_' or '-'");
  auto norm = normalizeLayout(record, id);
  if (!norm) return norm;
  std::lock_guard lk(writeMu_);
  auto w = writeFileAtomic(overlayDir_ / "layouts" / (id + ".json"), norm->dump(2) + "\n", 0644, true);
  if (!w) return std::unexpected(w.error());
  return norm;
}

Result<Json> ContentStore::putPlaylist(const std::string& id, const Json& record) {
  if (!id.empty() && !isSafeId(id)) return fail("playlist id must be letters, digits, '.', '_' or '-'");
  auto norm = normalizePlaylist(record, id);
  if (!norm) return norm;
  for (const auto& item : (*norm)["items"]) {
    std::string layoutId = item["layoutId"].get<std::string>();
    auto l = layout(layoutId);
    if (!l) return fail("layout " + layoutId + ": " + l.error().message());
    if (!*l) return fail("unknown layout " + layoutId);
  }
  std::lock_guard lk(writeMu_);
  auto w = writeFileAtomic(playlistPath(overlayDir_, id), norm->dump(2) + "\n", 0644, true);
  if (!w) return std::unexpected(w.error());
  return norm;
}

bool ContentStore::removeLayoutEdit(const std::string& id) {
  if (!isSafeId(id)) return false;
  std::lock_guard lk(writeMu_);
  std::error_code ec;
  return fs::remove(overlayDir_ / "layouts" / (id + ".json"), ec);
}

bool ContentStore::removePlaylistEdit(const std::string& id) {
  if (!id.empty() && !isSafeId(id)) return false;
  std::lock_guard lk(writeMu_);
  std::error_code ec;
  return fs::remove(playlistPath(overlayDir_, id), ec);
}

std::optional<fs::path> ContentStore::mediaFile(const std::string& name) const {
  if (!isSafeId(name) || name == "index.json") return std::nullopt;
  std::vector<fs::path> dirs{contentDir_ / "media"};
  dirs.insert(dirs.end(), mediaDirs_.begin(), mediaDirs_.end());
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::path p = dir / name;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::vector<MediaAsset> ContentStore::mediaList() const {
  std::vector<MediaAsset> out;
  std::set<std::string> ids;
  if (auto text = readFile(contentDir_ / "media" / "index.json")) {
    if (auto json = parseFirstJson(*text)) {
      for (const auto& a : jsonArray(*json, "assets")) {
        MediaAsset m;
        m.id = jsonString(a, "id");
        m.file = jsonString(a, "file");
        if (!isSafeId(m.id) || !isSafeId(m.file) || ids.contains(m.id)) continue;
        m.contentType = jsonString(a, "contentType");
        if (m.contentType.empty()) m.contentType = contentTypeForFile(m.file);
        if (auto p = mediaFile(m.file)) m.path = *p;
        ids.insert(m.id);
        out.push_back(std::move(m));
      }
    }
  }
  std::vector<fs::path> dirs{contentDir_ / "media"};
  dirs.insert(dirs.end(), mediaDirs_.begin(), mediaDirs_.end());
  std::set<std::string> files;
  for (const auto& m : out) files.insert(m.file);
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!it->is_regular_file(ec) || name == "index.json" || !isSafeId(name) || files.contains(name) ||
          ids.contains(name))
        continue;
      files.insert(name);
      ids.insert(name);
      out.push_back(MediaAsset{name, name, contentTypeForFile(name), it->path()});
    }
  }
  return out;
}

std::optional<MediaAsset> ContentStore::media(const std::string& id) const {
  for (auto& m : mediaList())
    if (m.id == id) return m;
  return std::nullopt;
}

}  // namespace ostrel::service

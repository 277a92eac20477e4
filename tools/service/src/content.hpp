#pragma once
// The content the service hands out: playlists, layouts and media, read from a
// content folder on every request (so that files edited by hand take effect at
// once), with run-time edits from the admin interface kept in an overlay folder
// inside the data folder, which wins over the content folder.
//
// Content folder:
//   playlist.json           the default playlist of every device
//   playlists/<id>.json     further playlists, assignable per device
//   layouts/<id>.json       layout records
//   media/index.json        {"assets":[{"id","file","contentType"?}]}
//   media/<file>            media files; a file not in the index is an asset
//                           under its own file name
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::service {

namespace fs = std::filesystem;

struct MediaAsset {
  std::string id;
  std::string file;         // file name, served under /media-files/<file>
  std::string contentType;
  fs::path path;            // where the file lies; empty when it is missing
};

// Checks a layout record and fills what it lacks, so that every reply carries
// every key with the right JSON type. Errors name the offending key.
Result<Json> normalizeLayout(const Json& in, const std::string& id);
// Checks a playlist file ({"id","name","fallbackVideoUrl"?, "items":[{"layoutId",
// "durationSeconds"?, "id"?}]}) and fills what it lacks.
Result<Json> normalizePlaylist(const Json& in, const std::string& id);

// What a layout becomes on its way to a device: "{{serviceUrl}}" inside any
// widget setting is replaced by this service's address (so that sample
// content can point at files served here, whatever the port), and QR code
// widgets that carry "qrData" get their "qrPath" and "qrViewBox".
void prepareLayoutForDevice(Json& layout, const std::string& serviceUrl);

class ContentStore {
public:
  // mediaDirs: further folders searched for media files after content/media
  // (the build puts the generated sample media there).
  ContentStore(fs::path contentDir, fs::path overlayDir, std::vector<fs::path> mediaDirs);

  // id "" is the default playlist. None when there is no such playlist.
  Result<std::optional<Json>> playlist(const std::string& id) const;
  Result<std::optional<Json>> layout(const std::string& id) const;
  std::vector<std::string> playlistIds() const;  // without the default one
  std::vector<std::string> layoutIds() const;

  // Run-time edits; the record is normalised first. putPlaylist refuses items
  // whose layout does not exist.
  Result<Json> putLayout(const std::string& id, const Json& record);
  Result<Json> putPlaylist(const std::string& id, const Json& record);
  // Drops the run-time edit; true when there was one.
  bool removeLayoutEdit(const std::string& id);
  bool removePlaylistEdit(const std::string& id);

  std::optional<MediaAsset> media(const std::string& id) const;
  std::vector<MediaAsset> mediaList() const;
  // The file behind /media-files/<name>, when present in a media folder.
  std::optional<fs::path> mediaFile(const std::string& name) const;

  const fs::path& contentDir() const { return contentDir_; }

private:
  fs::path playlistPath(const fs::path& root, const std::string& id) const;
  Result<std::optional<Json>> readRecord(const fs::path& edited, const fs::path& original) const;

  fs::path contentDir_;
  fs::path overlayDir_;
  std::vector<fs::path> mediaDirs_;
  mutable std::mutex writeMu_;  // serialises run-time edits of the overlay
};

}  // namespace ostrel::service

#pragma once
// The options of the local management service, and the parts it is made of
// as its two APIs see them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace ostrel::service {

struct ServiceOptions {
  std::filesystem::path contentDir;
  std::filesystem::path dataDir;
  std::vector<std::filesystem::path> mediaDirs;  // searched after contentDir/media
  bool autoApprove = false;
  std::chrono::seconds tokenTtl{30 * 24 * 3600};  // 0: tokens never expire
  std::chrono::seconds codeTtl{600};
  std::vector<std::string> installCodes;
  std::string adminKey;   // empty: admin routes are open to loopback peers only
  std::string publicUrl;  // base of media addresses; empty: taken from the request's Host
  // Player builds offered to devices: <buildsDir>/<platform>/manifest.json and
  // the files it names. Empty: "builds" in dataDir.
  std::filesystem::path buildsDir;
  // Tools players fetch for themselves (ffmpeg, the detector) and their
  // ".sha256" files. Empty: none are served.
  std::filesystem::path depsDir;
  std::string tenantId = "local";
  std::string plan = "local";
  size_t keepRecords = 500;  // per kind, in memory
  // A device is online while its last heartbeat is at most this old: three of
  // the player's default 30-second heartbeat periods, so one lost beat does
  // not flip it.
  std::chrono::seconds onlineWindow{90};
};

class ContentStore;
class DeviceRegistry;
class RecordLog;
class CommandQueue;
class DeviceSettings;
class BuildCatalogue;
class RemoteRelay;
class PreviewRelay;
class OperatorTickets;

// What a request handler works with. Each part guards itself; a handler that
// changed what the state file keeps calls save() once it is done, holding no
// part's lock.
struct ServiceParts {
  const ServiceOptions& options;
  const Clock& clock;
  ContentStore& content;
  DeviceRegistry& registry;
  RecordLog& records;
  CommandQueue& commands;
  DeviceSettings& settings;
  BuildCatalogue& builds;
  RemoteRelay& remote;
  PreviewRelay& previews;
  OperatorTickets& tickets;
  std::function<void()> save;
};

}  // namespace ostrel::service

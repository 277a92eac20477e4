#pragma once
// The local management service: pairing, device tokens, playlists, layouts,
// media and player builds for the player, every report the player sends,
// commands queued by an administrator, and the admin interface. One Service
// answers every request; HttpServer threads call handle() concurrently.
//
// It is made of parts, each guarding its own state: the device registry, the
// record log, the command queue, the device settings, the build catalogue,
// the content store and the state file; the device API and the admin API
// answer requests with them, and the entry table here hands each path to one.
#include <memory>
#include <span>

#include "admin_api.hpp"
#include "base/clock.hpp"
#include "base/http_server.hpp"
#include "builds.hpp"
#include "commands.hpp"
#include "content.hpp"
#include "device_api.hpp"
#include "parts.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "route.hpp"
#include "settings.hpp"
#include "state_file.hpp"

namespace ostrel::service {

class Service {
public:
  // Loads the saved state from the data folder (creating it when missing).
  static Result<std::unique_ptr<Service>> open(ServiceOptions options, const Clock& clock = systemClock());

  ServerResponse handle(const ServerRequest& req);

  const ServiceOptions& options() const { return opt_; }
  ContentStore& content() { return content_; }

private:
  Service(ServiceOptions options, const Clock& clock);

  // Writes the state file from every part that keeps state.
  void save();
  Json stateJson();
  void loadState(const Json& s);

  // The first route whose path fits owns that path: a method it does not take
  // gets 405. A pattern ending in "*" hands on every path below it.
  using EntryRoute = Route<ServerResponse (*)(Service&, const ServerRequest&)>;
  static std::span<const EntryRoute> entryRoutes();

  ServiceOptions opt_;
  const Clock& clock_;
  ContentStore content_;
  IdSequence ids_;
  DeviceRegistry registry_;
  RecordLog records_;
  CommandQueue commands_;
  DeviceSettings settings_;
  BuildCatalogue builds_;
  StateFile state_;
  DeviceApi device_;
  AdminApi admin_;
};

}  // namespace ostrel::service

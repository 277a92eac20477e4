#pragma once
// The local management service: pairing, device tokens, playlists, layouts,
// media and player builds for the player, every report the player sends,
// commands queued by an administrator, and the admin interface. One Service
// answers every request; HttpServer threads call handle() concurrently.
//
// It is made of parts, each guarding its own state: the device registry, the
// record log, the command queue, the device settings, the build catalogue,
// the content store, the state file, the remote-support relay, the camera
// preview relay and the operators' tickets; the device API and the admin API
// answer requests with them, and the entry tables here hand each path (and
// each WebSocket upgrade) to one.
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
#include "preview_relay.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "remote_relay.hpp"
#include "route.hpp"
#include "settings.hpp"
#include "state_file.hpp"
#include "tickets.hpp"

namespace ostrel::service {

class Service {
public:
  // Loads the saved state from the data folder (creating it when missing).
  static Result<std::unique_ptr<Service>> open(ServiceOptions options, const Clock& clock = systemClock());

  ServerResponse handle(const ServerRequest& req);
  // A WebSocket upgrade request (the HTTP server's upgrade handler): the
  // sockets under /ws/; any other path is answered as a plain request.
  UpgradeAnswer upgrade(const ServerRequest& req);
  // Ends the remote-support sessions whose time is up; called periodically.
  void sweep();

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
  using SocketRoute = Route<UpgradeAnswer (*)(Service&, const ServerRequest&)>;
  static std::span<const SocketRoute> socketRoutes();

  // The device a socket's "token" query value belongs to.
  std::expected<std::string, Refusal> socketDevice(const ServerRequest& req);
  // Takes the request's "ticket" (used up either way); false when it was no
  // valid unused ticket.
  bool takeTicket(const ServerRequest& req);
  UpgradeAnswer remotePlayerSocket(const ServerRequest& req);
  UpgradeAnswer remoteOperatorSocket(const ServerRequest& req);
  UpgradeAnswer producerSocket(const ServerRequest& req);
  UpgradeAnswer previewOperatorSocket(const ServerRequest& req);

  ServiceOptions opt_;
  const Clock& clock_;
  ContentStore content_;
  IdSequence ids_;
  DeviceRegistry registry_;
  RecordLog records_;
  CommandQueue commands_;
  DeviceSettings settings_;
  BuildCatalogue builds_;
  OperatorTickets tickets_;
  RemoteRelay remote_;
  PreviewRelay previews_;
  StateFile state_;
  DeviceApi device_;
  AdminApi admin_;
};

}  // namespace ostrel::service

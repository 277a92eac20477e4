#include "service.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "deps.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

// The sockets answer only upgrade requests.
ServerResponse plainSocketRequest(const ServerRequest&) {
  auto r = errorReply(426, "this address takes WebSocket connections only");
  r.headers.emplace_back("Upgrade", "websocket");
  return r;
}

RegistryOptions registryOptions(const ServiceOptions& o) {
  RegistryOptions r;
  r.autoApprove = o.autoApprove;
  r.tokenTtl = o.tokenTtl;
  r.codeTtl = o.codeTtl;
  r.onlineWindow = o.onlineWindow;
  r.tenantId = o.tenantId;
  r.plan = o.plan;
  return r;
}

ServiceOptions withDefaults(ServiceOptions o) {
  if (o.buildsDir.empty()) o.buildsDir = o.dataDir / "builds";
  return o;
}

}  // namespace

Service::Service(ServiceOptions options, const Clock& clock)
    : opt_(withDefaults(std::move(options))),
      clock_(clock),
      content_(opt_.contentDir, opt_.dataDir / "content", opt_.mediaDirs),
      registry_(registryOptions(opt_)),
      records_(opt_.dataDir, opt_.keepRecords, ids_),
      commands_(ids_),
      builds_(opt_.buildsDir),
      remote_(clock_, commands_),
      previews_(clock_),
      state_(opt_.dataDir / "state.json"),
      device_(ServiceParts{opt_, clock_, content_, registry_, records_, commands_, settings_, builds_, remote_,
                           previews_, tickets_, [this] { save(); }}),
      admin_(ServiceParts{opt_, clock_, content_, registry_, records_, commands_, settings_, builds_, remote_,
                          previews_, tickets_, [this] { save(); }}) {}

Result<std::unique_ptr<Service>> Service::open(ServiceOptions options, const Clock& clock) {
  if (auto r = makeDirs(options.dataDir); !r) return fail(Error::wrap("data folder", r.error()));
  std::unique_ptr<Service> s(new Service(std::move(options), clock));
  auto saved = s->state_.load();
  if (!saved) return std::unexpected(saved.error());
  if (*saved) s->loadState(**saved);
  for (const auto& c : s->opt_.installCodes) {
    std::string code = toUpper(trimSpace(c));
    if (!code.empty()) s->registry_.keepInstallCode(code);
  }
  for (const auto& [deviceId, at] : s->records_.load()) s->registry_.noteEarlierHeartbeat(deviceId, at);
  return s;
}

// ---------------------------------------------------------------- dispatch

std::span<const Service::EntryRoute> Service::entryRoutes() {
  static constexpr EntryRoute routes[] = {
      {"GET", "/", [](Service& s, const ServerRequest& r) { return s.admin_.page(r); }},
      {"GET", "/admin", [](Service& s, const ServerRequest& r) { return s.admin_.page(r); }},
      {"GET", "/admin/", [](Service& s, const ServerRequest& r) { return s.admin_.page(r); }},
      {"", "/healthz", [](Service&, const ServerRequest&) { return jsonReply(200, Json{{"ok", true}}); }},
      {"", "/admin/*", [](Service& s, const ServerRequest& r) { return s.admin_.handle(r); }},
      {"POST", "/api/pair/request", [](Service& s, const ServerRequest& r) { return s.device_.pairRequest(r); }},
      {"GET", "/api/pair/status", [](Service& s, const ServerRequest& r) { return s.device_.pairStatus(r); }},
      {"GET", "/media-files/*", [](Service& s, const ServerRequest& r) { return s.device_.mediaFile(r); }},
      {"GET", "/builds/*", [](Service& s, const ServerRequest& r) { return s.device_.buildFile(r); }},
      {"GET", "/downloads/deps/*", [](Service& s, const ServerRequest& r) { return depsFile(s.opt_.depsDir, r); }},
      {"", "/api/device/heartbeat", [](Service& s, const ServerRequest& r) { return s.device_.handle(r); }},
      {"", "/player/*", [](Service& s, const ServerRequest& r) { return s.device_.handle(r); }},
      {"", "/ws/*",
       [](Service&, const ServerRequest& r) {
         RouteArgs args;
         const bool socket = findPath(socketRoutes(), args, [&](std::string_view pattern, RouteArgs& a) {
                               return matchPath(pattern, r.path, a);
                             }) != nullptr;
         return socket ? plainSocketRequest(r) : errorReply(404, "not found");
       }},
  };
  return routes;
}

ServerResponse Service::handle(const ServerRequest& req) {
  RouteArgs args;
  const EntryRoute* r =
      findPath(entryRoutes(), args, [&](std::string_view pattern, RouteArgs&) { return matchPrefix(pattern, req.path); });
  if (!r) return errorReply(404, "not found");
  if (!methodFits(r->methods, req.method)) return methodNotAllowed(methodsOf(std::span(r, 1)));
  return r->handler(*this, req);
}

// ---------------------------------------------------------------- WebSockets

std::span<const Service::SocketRoute> Service::socketRoutes() {
  static constexpr SocketRoute routes[] = {
      {"GET", "/ws/remote/player", [](Service& s, const ServerRequest& r) { return s.remotePlayerSocket(r); }},
      {"GET", "/ws/remote/operator", [](Service& s, const ServerRequest& r) { return s.remoteOperatorSocket(r); }},
      {"GET", "/ws/producer", [](Service& s, const ServerRequest& r) { return s.producerSocket(r); }},
      {"GET", "/ws/preview/operator", [](Service& s, const ServerRequest& r) { return s.previewOperatorSocket(r); }},
  };
  return routes;
}

UpgradeAnswer Service::upgrade(const ServerRequest& req) {
  if (!req.path.starts_with("/ws/")) return handle(req);
  RouteArgs args;
  const SocketRoute* r = findRoute(socketRoutes(), req.method, args, [&](std::string_view pattern, RouteArgs& a) {
    return matchPath(pattern, req.path, a);
  });
  if (!r) return errorReply(404, "not found");
  return r->handler(*this, req);
}

std::expected<std::string, Refusal> Service::socketDevice(const ServerRequest& req) {
  const std::string token = req.queryValue("token");
  if (token.empty()) return refuse(401, "missing device token");
  return registry_.authenticate(token, req.remoteAddress, clock_.now());
}

bool Service::takeTicket(const ServerRequest& req) { return tickets_.redeem(req.queryValue("ticket"), clock_.now()); }

UpgradeAnswer Service::remotePlayerSocket(const ServerRequest& req) {
  auto device = socketDevice(req);
  if (!device) return refusalReply(device.error());
  return remote_.playerUpgrade(req, *device);
}

UpgradeAnswer Service::remoteOperatorSocket(const ServerRequest& req) {
  if (!takeTicket(req)) return errorReply(401, "a valid ticket is required (POST /admin/ws-ticket)");
  return remote_.operatorUpgrade(req);
}

UpgradeAnswer Service::producerSocket(const ServerRequest& req) {
  auto device = socketDevice(req);
  if (!device) return refusalReply(device.error());
  return previews_.producerUpgrade(*device);
}

UpgradeAnswer Service::previewOperatorSocket(const ServerRequest& req) {
  if (!takeTicket(req)) return errorReply(401, "a valid ticket is required (POST /admin/ws-ticket)");
  const std::string deviceId = req.queryValue("deviceId");
  if (!registry_.contains(deviceId)) return errorReply(404, "unknown device");
  return previews_.operatorUpgrade(deviceId);
}

void Service::sweep() { remote_.sweep(); }

// ---------------------------------------------------------------- state file

Json Service::stateJson() {
  Json s = Json::object();
  registry_.saveTo(s, clock_.now());
  commands_.saveTo(s);
  remote_.saveTo(s);
  settings_.saveTo(s);
  s["seq"] = ids_.current();
  return s;
}

void Service::loadState(const Json& s) {
  registry_.loadFrom(s);
  commands_.loadFrom(s);
  remote_.loadFrom(s);
  settings_.loadFrom(s);
  ids_.restore(static_cast<uint64_t>(std::max<int64_t>(0, jsonInt(s, "seq"))));
}

void Service::save() { (void)state_.save([this] { return stateJson(); }); }

}  // namespace ostrel::service

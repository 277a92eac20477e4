#include "service.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "deps.hpp"
#include "util.hpp"

namespace ostrel::service {

namespace {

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
      state_(opt_.dataDir / "state.json"),
      device_(ServiceParts{opt_, clock_, content_, registry_, records_, commands_, settings_, builds_,
                           [this] { save(); }}),
      admin_(ServiceParts{opt_, clock_, content_, registry_, records_, commands_, settings_, builds_,
                          [this] { save(); }}) {}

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

// ---------------------------------------------------------------- state file

Json Service::stateJson() {
  Json s = Json::object();
  registry_.saveTo(s, clock_.now());
  commands_.saveTo(s);
  settings_.saveTo(s);
  s["seq"] = ids_.current();
  return s;
}

void Service::loadState(const Json& s) {
  registry_.loadFrom(s);
  commands_.loadFrom(s);
  settings_.loadFrom(s);
  ids_.restore(static_cast<uint64_t>(std::max<int64_t>(0, jsonInt(s, "seq"))));
}

void Service::save() { (void)state_.save([this] { return stateJson(); }); }

}  // namespace ostrel::service

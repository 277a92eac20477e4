#include "support/service.hpp"

#include "support/build_paths.hpp"

#include <signal.h>

#include "base/http_client.hpp"
#include "base/text.hpp"

namespace ostrel::testing {

LocalService::LocalService(const std::filesystem::path& workDir, std::vector<std::string> extraArgs) {
  std::filesystem::path portFile = workDir / "service.port";
  std::filesystem::remove(portFile);
  std::vector<std::string> args = {OSTREL_SERVICE_BIN, "--port", "0", "--port-file", portFile.string(), "--data",
                                   (workDir / "service-data").string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<ChildProcess>(args, baseEnv({}), workDir);
  eventually(
      [&] {
        std::string p = trimSpace(readAll(portFile));
        if (p.empty()) return false;
        port_ = std::stoi(p);
        return true;
      },
      std::chrono::seconds(20));
}

LocalService::~LocalService() { stop(); }

void LocalService::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  if (!proc_->waitExit(std::chrono::seconds(5))) proc_->signal(SIGKILL);
  proc_->waitExit(std::chrono::seconds(5));
}

Json LocalService::get(const std::string& path, long* status) const {
  HttpRequest req;
  req.url = url() + path;
  auto r = httpDo(req);
  if (status) *status = r ? r->status : 0;
  if (!r) return nullptr;
  auto j = parseFirstJson(r->body);
  return j ? *j : Json();
}

Json LocalService::send(const std::string& method, const std::string& path, const Json& body, long* status) const {
  HttpRequest req;
  req.method = method;
  req.url = url() + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  auto r = httpDo(req);
  if (status) *status = r ? r->status : 0;
  if (!r) return nullptr;
  auto j = parseFirstJson(r->body);
  return j ? *j : Json();
}

}  // namespace ostrel::testing

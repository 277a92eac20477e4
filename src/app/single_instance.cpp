#include "app/single_instance.hpp"

#include <cstdlib>

#include "base/http_client.hpp"
#include "platform/system.hpp"

namespace ostrel {

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::setResume(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onResume_ = std::move(fn);
}

void SingleInstance::onShow() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!onResume_ || stopped_) return;
    fn = onResume_;
  }
  // The action may wait for a browser to stop and start: never delay the
  // answer. One worker runs the resumes one after another, and requests that
  // arrive while one waits fold into it, so a flood of them neither grows
  // without bound nor has two resumes race over the browser.
  worker_.post(std::move(fn), "resume");
}

void SingleInstance::stop() {
  if (server_) server_->stop();
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  worker_.stop();  // a resume under way finishes first
}

SingleInstanceOptions singleInstanceOptionsFromEnv() {
  SingleInstanceOptions o;
  o.respawn = platform::getEnv("ZARNITH_RESPAWN") == "1";
  // Lets test runs of several players side by side each have their own guard.
  std::string port = platform::getEnv("OSTREL_SINGLE_INSTANCE_PORT");
  if (!port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (end && *end == '\0' && p > 0 && p < 65536) o.port = static_cast<uint16_t>(p);
  }
  return o;
}

Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const SingleInstanceOptions& opts) {
  auto guard = std::unique_ptr<SingleInstance>(new SingleInstance());
  SingleInstance* g = guard.get();
  auto handler = [g](const ServerRequest& req) {
    if (req.path != "/show") return ServerResponse::notFound();
    g->onShow();
    ServerResponse r;
    r.status = 204;
    return r;
  };
  auto srv = HttpServer::listen("127.0.0.1", opts.port, handler);
  for (int i = 0; !srv && opts.respawn && i < opts.respawnAttempts; ++i) {
    std::this_thread::sleep_for(opts.respawnWait);
    srv = HttpServer::listen("127.0.0.1", opts.port, handler);
  }
  if (srv) {
    guard->server_ = std::move(*srv);
    return guard;
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(opts.port) + "/show";
  req.timeout = opts.showTimeout;
  if (!httpDo(req)) return std::unique_ptr<SingleInstance>(new SingleInstance());  // unguarded, but running
  return fail(kAlreadyRunningMessage);
}

}  // namespace ostrel

// ostrel-service: the local management service for development, demos and
// end-to-end tests.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/log.hpp"
#include "base/service.hpp"
#include "service.hpp"

using namespace ostrel;
using namespace ostrel::service;

namespace {

const char* kUsage = R"(usage: ostrel-service [options]
  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port (default 3000; 0 picks a free one)
  --port-file PATH       write the port chosen to PATH once listening
  --content DIR          content folder (default: the sample content)
  --data DIR             state and reports (default ./ostrel-service-data)
  --media-dir DIR        further folder searched for media files (repeatable)
  --auto-approve         approve every pairing request at once
  --install-code CODE    accept CODE as installation code (repeatable)
  --token-ttl SECONDS    device token lifetime (default 2592000; 0 = no expiry)
  --code-ttl SECONDS     pairing code lifetime (default 600)
  --online-window SECONDS
                         a device is online while its last heartbeat is at
                         most this old (default 90: three 30 s periods)
  --admin-key KEY        admin routes then need header X-Admin-Key: KEY and
                         are open to other machines too
  --admin-key-env NAME   the same, with the key taken from environment
                         variable NAME (keeps it out of the process list)
  --public-url URL       base of media addresses (default: the request's Host)
  --builds DIR           player builds offered to devices, as written by
                         ostrel-release publish (default: DATA/builds)
  --deps-dir DIR         tools players download for themselves, served as
                         /downloads/deps/NAME (and NAME.sha256, made from the
                         file when it is not there)
  --threads N            request threads (default 4)
)";

bool parseSeconds(const std::string& s, long long& out) {
  try {
    size_t used = 0;
    out = std::stoll(s, &used);
    return used == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The build's default folders (generated into the build folder).
const char* ostrelServiceContentDir();
const char* ostrelServiceMediaDir();

int main(int argc, char** argv) {
  ServiceOptions opt;
  opt.contentDir = ostrelServiceContentDir();
  opt.dataDir = "ostrel-service-data";
  opt.mediaDirs.emplace_back(ostrelServiceMediaDir());
  std::string host = "127.0.0.1";
  long long port = 3000;
  long long threads = 4;
  std::string portFile;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "ostrel-service: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      out = argv[++i];
    };
    auto number = [&](long long& out) {
      std::string v;
      value(v);
      if (!parseSeconds(v, out)) {
        std::cerr << "ostrel-service: " << a << " needs a whole number of 0 or more\n";
        std::exit(2);
      }
    };
    std::string v;
    long long n = 0;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--host") value(host);
    else if (a == "--port") number(port);
    else if (a == "--port-file") value(portFile);
    else if (a == "--content") { value(v); opt.contentDir = v; }
    else if (a == "--data") { value(v); opt.dataDir = v; }
    else if (a == "--media-dir") { value(v); opt.mediaDirs.emplace_back(v); }
    else if (a == "--auto-approve") opt.autoApprove = true;
    else if (a == "--install-code") { value(v); opt.installCodes.push_back(v); }
    else if (a == "--token-ttl") { number(n); opt.tokenTtl = std::chrono::seconds(n); }
    else if (a == "--code-ttl") {
      number(n);
      if (n < 1) { std::cerr << "ostrel-service: --code-ttl must be at least 1\n"; return 2; }
      opt.codeTtl = std::chrono::seconds(n);
    }
    else if (a == "--online-window") {
      number(n);
      if (n < 1) { std::cerr << "ostrel-service: --online-window must be at least 1\n"; return 2; }
      opt.onlineWindow = std::chrono::seconds(n);
    }
    else if (a == "--admin-key") {
      value(opt.adminKey);
      if (opt.adminKey.empty()) { std::cerr << "ostrel-service: --admin-key must not be empty\n"; return 2; }
    }
    else if (a == "--admin-key-env") {
      value(v);
      const char* key = std::getenv(v.c_str());
      if (!key || !*key) { std::cerr << "ostrel-service: environment variable " << v << " is empty\n"; return 2; }
      opt.adminKey = key;
    }
    else if (a == "--public-url") value(opt.publicUrl);
    else if (a == "--builds") { value(v); opt.buildsDir = v; }
    else if (a == "--deps-dir") { value(v); opt.depsDir = v; }
    else if (a == "--threads") number(threads);
    else {
      std::cerr << "ostrel-service: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (port > 65535) {
    std::cerr << "ostrel-service: --port must be 0 to 65535\n";
    return 2;
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto svc = ostrel::service::Service::open(opt);
  if (!svc) {
    std::cerr << "ostrel-service: " << svc.error().message() << "\n";
    return 1;
  }
  ostrel::service::Service* s = svc->get();
  ServerOptions so;
  so.threads = static_cast<int>(std::clamp(threads, 1LL, 64LL));
  // Screenshots (4 MiB) and camera snapshots (6 MiB) arrive Base64-encoded.
  so.maxBody = 16 * 1024 * 1024;
  so.upgrade = [s](const ServerRequest& r) { return s->upgrade(r); };
  // Remote-support sessions end on time even when nothing passes through
  // them.
  ServiceGroup loops(Context::background());
  loops.add(makeService("remote-support expiry", [s](const Context& ctx) {
    runPeriodic(ctx, "remote-support expiry", std::chrono::seconds(1), [s] { s->sweep(); });
  }));
  auto server = HttpServer::listen(host, static_cast<uint16_t>(port),
                                   [s](const ServerRequest& r) { return s->handle(r); }, so);
  if (!server) {
    std::cerr << "ostrel-service: " << server.error().message() << "\n";
    return 1;
  }
  loops.start();
  uint16_t bound = (*server)->port();
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  say("ostrel-service listening on http://{}:{} (content {}, data {}{})", shownHost, bound, opt.contentDir.string(),
      opt.dataDir.string(), opt.autoApprove ? ", auto-approve" : "");
  if (!portFile.empty()) {
    if (auto w = writeFileAtomic(portFile, std::to_string(bound) + "\n"); !w)
      say("ostrel-service: could not write the port file: {}", w.error().message());
  }
  int sig = 0;
  sigwait(&set, &sig);
  say("ostrel-service: stopping");
  loops.stop();
  (*server)->stop();
  return 0;
}

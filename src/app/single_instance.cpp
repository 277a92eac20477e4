#include "app/single_instance.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace ostrel {

namespace {

constexpr size_t kKeyHexSize = 64;
constexpr size_t kMaxNonce = 128;

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool sameProof(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key file's text when it is this account's private regular file.
std::optional<std::string> readOwnKey(const fs::path& file) {
#ifndef _WIN32
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size <= 256) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
#else
  auto read = readFile(file);
  if (!read || read->size() > 256) return std::nullopt;
  std::string text = std::move(*read);
#endif
  text = trimSpace(text);
  if (text.size() != kKeyHexSize || !isHex(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string instanceProof(std::string_view key, std::string_view purpose, std::string_view nonce) {
  const std::string message = std::string(purpose) + ":" + std::string(nonce);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<std::string> loadInstanceKey(const fs::path& dir) {
  if (auto r = makePrivateDir(dir); !r) return fail(r.error());
  const fs::path file = dir / kInstanceKeyFile;
  if (auto key = readOwnKey(file)) return *key;
  auto fresh = randomHex(32);
  if (!fresh) return fail("single-instance key: no random bytes");
  // A link or another owner's file in its place goes; the new file is this
  // account's, 0600, put in place by a rename.
  std::error_code ec;
  fs::remove(file, ec);
  if (auto r = writeFileAtomic(file, *fresh + "\n", 0600); !r) return fail(r.error());
  // Two players starting at once each wrote a key: the one in the file counts.
  if (auto key = readOwnKey(file)) return *key;
  return fail("single-instance key: " + file.string() + " cannot be read back");
}

std::string portTakenMessage(uint16_t port) {
  return "single-instance guard: port 127.0.0.1:" + std::to_string(port) +
         " is taken by another program (not an Ostrel Player of this account); running without the guard";
}

ServerResponse answerShowRequest(std::string_view key, const ServerRequest& req, const std::function<void()>& onShow) {
  if (req.path != "/show") return ServerResponse::notFound();
  const std::string nonce = req.queryValue("nonce");
  if (key.empty() || nonce.empty() || nonce.size() > kMaxNonce ||
      !sameProof(req.header(kInstanceProofHeader), instanceProof(key, "show", nonce)))
    return ServerResponse::text(403, "");
  onShow();
  ServerResponse r;
  r.status = 204;
  r.headers.push_back({kInstanceProofHeader, instanceProof(key, "shown", nonce)});
  return r;
}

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
  guard->key_ = opts.key;
  auto handler = [g](const ServerRequest& req) { return answerShowRequest(g->key_, req, [g] { g->onShow(); }); };
  auto srv = HttpServer::listen("127.0.0.1", opts.port, handler);
  for (int i = 0; !srv && opts.respawn && i < opts.respawnAttempts; ++i) {
    (void)Context::background().sleep(opts.respawnWait);
    srv = HttpServer::listen("127.0.0.1", opts.port, handler);
  }
  if (srv) {
    guard->server_ = std::move(*srv);
    return guard;
  }
  auto say = [&opts](const std::string& line) {
    if (opts.say) opts.say(line);
    else ostrel::say("{}", line);
  };
  const std::string nonce = randomHex(16).value_or("");
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(opts.port) + "/show?nonce=" + nonce;
  req.timeout = opts.showTimeout;
  req.followRedirects = false;
  if (!opts.key.empty()) req.headers.push_back({kInstanceProofHeader, instanceProof(opts.key, "show", nonce)});
  auto answer = httpDo(req);
  // Only a player that knows this account's key can answer for one; whatever
  // else holds the port, answering or not, does not keep this one from running.
  if (answer && answer->status == 204 && !opts.key.empty() && !nonce.empty()) {
    std::string proof;
    for (const auto& [k, v] : answer->headers) {
      if (equalsFold(k, kInstanceProofHeader)) proof = trimSpace(v);
    }
    if (sameProof(proof, instanceProof(opts.key, "shown", nonce))) return fail(kAlreadyRunningMessage);
  }
  say(portTakenMessage(opts.port));
  return std::unique_ptr<SingleInstance>(new SingleInstance());  // unguarded, but running
}

}  // namespace ostrel

#include "base/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "base/files.hpp"
#include "base/storage_notice.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

// Hosts that never go through a proxy: the ones the environment names, and
// always this machine itself. A proxy set for the outside world must not
// answer for the loopback servers (the single-instance guard, a local
// management service), as other HTTP clients also never send loopback
// traffic to a proxy.
std::string noProxyList() {
  std::string env;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      env = v;
      break;
    }
  }
  if (trimSpace(env) == "*") return "*";
  std::string out = "localhost,127.0.0.1,::1";
  if (!trimSpace(env).empty()) out += "," + env;
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* req = nullptr;
  const Context* ctx = nullptr;
  HttpResponse* resp = nullptr;
  std::FILE* file = nullptr;
  bool writeFailed = false;
  int writeErrno = 0;
  bool tooLarge = false;
  uint64_t written = 0;
};

size_t onData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->file) {
    // Counted after decoding: a small compressed reply must not unpack into
    // a file larger than the limit.
    if (t->req->maxFileBytes > 0 && t->written + n > t->req->maxFileBytes) {
      t->tooLarge = true;
      return 0;
    }
    if (std::fwrite(ptr, 1, n, t->file) != n) {
      t->writeFailed = true;
      t->writeErrno = errno;
      return 0;
    }
    t->written += n;
    return n;
  }
  const size_t limit = t->req->maxBody;
  if (limit > 0 && t->resp->body.size() + n > limit) {
    t->resp->body.append(ptr, limit - std::min(limit, t->resp->body.size()));
    t->resp->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->resp->body.append(ptr, n);
  return n;
}

size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string line = trimSpace(std::string_view(buffer, n));
  if (startsWith(line, "HTTP/")) {
    // A new status line (after a redirect or 100 Continue) starts afresh.
    t->resp->headers.clear();
    auto sp = line.find(' ');
    t->resp->statusText = sp == std::string::npos ? "" : trimSpace(line.substr(sp + 1));
  } else if (auto c = line.find(':'); c != std::string::npos) {
    std::string k = trimSpace(line.substr(0, c));
    std::string v = trimSpace(line.substr(c + 1));
    if (equalsFold(k, "content-type")) t->resp->contentType = v;
    t->resp->headers.emplace_back(std::move(k), std::move(v));
  }
  return n;
}

int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->ctx && t->ctx->done()) return 1;
  if (t->req->progress) t->req->progress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal));
  return 0;
}

const char* reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "404 Not Found". HTTP/2 status lines carry no reason phrase; the standard
// one is filled in so that the text reads the same over either protocol.
std::string statusLine(long status, const std::string& received) {
  std::string code = std::to_string(status);
  if (!received.empty() && received != code) return received;
  std::string reason = reasonPhrase(status);
  return reason.empty() ? code : code + " " + reason;
}

}  // namespace

struct HttpConnectionPool::Locks {
  // One lock per kind of shared data, as libcurl asks.
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

namespace {

void poolLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpConnectionPool::Locks*>(user)->mu[data].lock();
}
void poolUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpConnectionPool::Locks*>(user)->mu[data].unlock();
}

}  // namespace

HttpConnectionPool::HttpConnectionPool() : locks_(std::make_unique<Locks>()) {
  globalInit();
  CURLSH* sh = curl_share_init();
  if (!sh) return;  // requests then simply open their own connections
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, poolLock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, poolUnlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

HttpConnectionPool::~HttpConnectionPool() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<HttpResponse> httpDo(const HttpRequest& req, const Context* ctx) {
  globalInit();
  HttpResponse resp;
  Transfer t{&req, ctx, &resp};
  CURL* h = curl_easy_init();
  if (!h) return fail("http: cannot create request");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // libcurl asks for "100 Continue" before large bodies and waits a second
  // for servers that never send it (the loopback servers among them).
  if (req.body) hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (req.pool && req.pool->handle()) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(req.pool->handle()));
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // An empty proxy is libcurl's word for none, environment included.
  if (req.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.stallTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, req.stallBytesPerSecond));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallTimeout.count()));
  }
  if (req.outputFile && req.maxFileBytes > 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxFileBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A plain POST, so that a 301, 302 or 303 is followed as a GET, as HTTP
    // clients do; a custom method would go to the new place again, bodiless.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (!req.body) {
      // Without fields libcurl would read the body from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  if (req.outputFile) {
    t.file = openFile(*req.outputFile, "wb");
    if (!t.file) {
      curl_slist_free_all(hdrs);
      curl_easy_cleanup(h);
      return fail("create " + req.outputFile->string() + ": cannot open for writing");
    }
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_off_t announced = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &resp.newConnections);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  bool closeFailed = false;
  int closeErrno = 0;
  if (t.file) {
    closeFailed = std::fclose(t.file) != 0;
    if (closeFailed) closeErrno = errno;
  }

  std::string verb = req.method.empty() ? "GET" : req.method;
  if (verb.size() > 1) verb = verb.substr(0, 1) + toLower(verb.substr(1));
  // The address comes from outside and may be of any length; a message
  // quotes only its start.
  auto prefix = fmt::format("{} {}", verb, quote(clipText(req.url)));
  if (rc == CURLE_WRITE_ERROR && resp.truncated) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done())
    return fail(Error::wrap(prefix, *ctx->err()));
  if (rc != CURLE_OK) {
    std::string why = clipText(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    // The errno goes with the message: a full disk is told apart from
    // other failures (base/storage_notice.hpp).
    if (t.writeFailed)
      return fail(errnoError(prefix + ": write to " + req.outputFile->string() + " failed" +
                                 (t.writeErrno != 0 ? ": " + errnoText(t.writeErrno) : std::string()),
                             t.writeErrno != 0 ? t.writeErrno : EIO));
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      return fail(Error::withDetail(
          fmt::format("{}: refused: larger than the limit of {} bytes", prefix, req.maxFileBytes), HttpTooLarge{}));
    // libcurl reports the speed floor as a timeout; its text tells the two apart.
    if (rc == CURLE_OPERATION_TIMEDOUT && req.stallTimeout.count() > 0 &&
        std::string_view(errbuf).starts_with("Operation too slow"))
      return fail(Error::withDetail(fmt::format("{}: cut: slower than {} bytes/s for {} s", prefix,
                                                std::max(1L, req.stallBytesPerSecond), req.stallTimeout.count()),
                                    HttpTooSlow{}));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail(Error::withDetail(prefix + ": " + why, HttpTimeout{}));
    if (rc == CURLE_PARTIAL_FILE && t.file && announced >= 0)
      return fail(Error::withDetail(prefix + ": " + why,
                                    HttpShortBody{t.written, static_cast<uint64_t>(announced)}));
    return fail(prefix + ": " + why);
  }
  if (closeFailed)
    return fail(errnoError("write " + req.outputFile->string() + ": close failed" +
                               (closeErrno != 0 ? ": " + errnoText(closeErrno) : std::string()),
                           closeErrno != 0 ? closeErrno : EIO));
  resp.statusText = statusLine(resp.status, resp.statusText);
  return resp;
}

std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace ostrel

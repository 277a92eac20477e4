#include "update/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "update/signature.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The parts of an address that say who answers it.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart p, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, p, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl_free(v);
    return s;
  }
};

std::optional<Origin> originOf(const UrlHandle& u) {
  Origin o{toLower(u.part(CURLUPART_SCHEME)), toLower(u.part(CURLUPART_HOST)), u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

// The address a redirect points at, resolved against the one that answered.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string s = u.part(CURLUPART_URL);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<Origin> originOf(const std::string& url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return originOf(u);
}

// The last path segment of an address, never its query: a signed address
// may carry a credential there, and messages show only the file's name.
std::string fileNameOf(const std::string& url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "file";
  std::string path = u.part(CURLUPART_PATH);
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("file") : clipText(name, 80);
}

std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& [k, val] : r.headers) {
    if (equalsFold(k, name)) v = val;
  }
  return v;
}

// Prints a download's size once and then its progress at every quarter (or
// every 16 MB when the size is unknown), so that a slow link shows life
// without flooding the log.
class ProgressLines {
public:
  ProgressLines(std::function<void(const std::string&)> say, std::string name)
      : say_(std::move(say)), name_(std::move(name)) {}
  void operator()(uint64_t now, uint64_t total) {
    if (!say_) return;
    if (!announced_ && (total > 0 || now > 0)) {
      announced_ = true;
      total_ = total;
      say_(total > 0 ? fmt::format("download: {} ({})", name_, byteSize(total))
                     : fmt::format("download: {} (size not announced)", name_));
    }
    if (total_ > 0) {
      uint64_t quarter = now * 4 / total_;
      if (quarter > lastStep_ && quarter < 4) {
        lastStep_ = quarter;
        say_(fmt::format("download: {} {}% ({} of {})", name_, quarter * 25, byteSize(now), byteSize(total_)));
      }
    } else if (now >= nextMark_) {
      if (nextMark_ > 0) say_(fmt::format("download: {} {} so far", name_, byteSize(now)));
      nextMark_ = now + (16u << 20);
    }
  }
  void done(uint64_t size) {
    if (say_) say_(fmt::format("download: {} complete ({})", name_, byteSize(size)));
  }

private:
  std::function<void(const std::string&)> say_;
  std::string name_;
  bool announced_ = false;
  uint64_t total_ = 0;
  uint64_t lastStep_ = 0;
  uint64_t nextMark_ = 0;
};

constexpr int kMaxRedirects = 10;

// One GET with the download rules: redirects kept to the first address's
// origin, statuses above 299 refused.
Result<HttpResponse> getFollowingSameOrigin(const std::string& url, const DownloadOptions& o,
                                            const std::optional<fs::path>& file, size_t maxBody,
                                            std::function<void(uint64_t, uint64_t)> progress) {
  auto origin = originOf(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https"))
    return fail("download: not an http or https address: " + quote(clipText(url)));
  std::string current = url;
  for (int hop = 0;; ++hop) {
    HttpRequest req;
    req.url = current;
    req.timeout = o.timeout;
    req.connectTimeout = o.connectTimeout;
    req.stallTimeout = o.stallTimeout;
    req.followRedirects = false;
    // Builds and tools come straight from their server: a proxy named in the
    // environment is not asked for them.
    req.direct = true;
    req.outputFile = file;
    req.maxFileBytes = o.maxBytes;
    req.maxBody = maxBody;
    req.progress = progress;
    auto r = httpDo(req, o.ctx);
    if (!r) return fail(Error::wrap("download", r.error()));
    if (r->status >= 300 && r->status <= 399) {
      auto location = header(*r, "Location");
      if (!location) return fail("download status " + r->statusText);
      auto next = resolveLocation(current, *location);
      if (!next) return fail("download: redirect to an unreadable address: " + quote(clipText(*location)));
      auto nextOrigin = originOf(*next);
      if (!nextOrigin || !(*nextOrigin == *origin))
        return fail(fmt::format("download: redirect to another host refused ({})",
                                nextOrigin ? nextOrigin->scheme + "://" + nextOrigin->host + ":" + nextOrigin->port
                                           : std::string("an unreadable address")));
      if (hop + 1 >= kMaxRedirects) return fail("download: too many redirects");
      current = *next;
      continue;
    }
    if (r->status > 299) return fail("download status " + r->statusText);
    return r;
  }
}

}  // namespace

std::string byteSize(uint64_t n) {
  if (n >= (1u << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n >= 1024) return fmt::format("{} KB", n / 1024);
  return fmt::format("{} bytes", n);
}

DownloadOptions defaultDownloadOptions() {
  DownloadOptions o;
  o.say = [](const std::string& line) { printLine(line); };
  return o;
}

Result<void> downloadTo(const std::string& url, const fs::path& dest, const DownloadOptions& options) {
  ProgressLines lines(options.say, fileNameOf(url));
  auto r = getFollowingSameOrigin(url, options, dest, 0,
                                  [&lines](uint64_t now, uint64_t total) { lines(now, total); });
  if (!r) {
    removeQuietly(dest);
    if (const auto* s = r.error().find<HttpShortBody>())
      return fail(fmt::format("truncated download: got {} of {} bytes", s->received, s->announced));
    return fail(r.error());
  }
  std::error_code ec;
  const uint64_t size = fs::file_size(dest, ec);
  if (ec) {
    removeQuietly(dest);
    return fail("download: " + dest.string() + ": " + ec.message());
  }
  // A compressed reply announces the compressed length; only a plain one's
  // length can be held against the file.
  auto length = header(*r, "Content-Length");
  auto encoding = header(*r, "Content-Encoding");
  if (length && (!encoding || equalsFold(*encoding, "identity"))) {
    uint64_t want = 0;
    auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), want);
    if (err == std::errc() && end == length->data() + length->size() && want != size) {
      removeQuietly(dest);
      return fail(fmt::format("truncated download: got {} of {} bytes", size, want));
    }
  }
  lines.done(size);
  return {};
}

Result<std::string> downloadString(const std::string& url, const DownloadOptions& options) {
  auto r = getFollowingSameOrigin(url, options, std::nullopt, 4096, {});
  if (!r) return fail(r.error());
  return std::move(r->body);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

Result<std::string> fileSha256(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openFile(path, "rb"), &std::fclose);
  if (!f) return fail("open " + path.string() + ": " + errnoText(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start");
  std::vector<char> buf(1 << 16);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) return fail("read " + path.string() + ": read error");
      break;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return fail("sha256: cannot finish");
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<void> downloadVerifiedBinary(const std::string& cdnURL, const fs::path& dest, const std::string& progressMsg,
                                    const std::vector<std::function<void()>>& beforeSwap,
                                    const DownloadOptions& options) {
  const std::string sumURL = cdnURL + ".sha256";
  auto sum = downloadString(sumURL, options);
  if (!sum) return fail(Error::wrap("fetch checksum", sum.error()));
  std::string want;
  {
    std::string_view s = *sum;
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b != std::string_view::npos) {
      size_t e = s.find_first_of(" \t\r\n\v\f", b);
      want = toLower(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    }
  }
  if (want.empty()) return fail("empty checksum response from " + sumURL);

  std::error_code ec;
  if (fs::exists(dest, ec)) {
    if (auto have = fileSha256(dest); have && equalsFold(*have, want)) return {};
  }
  if (dest.has_parent_path()) {
    if (auto r = makeDirs(dest.parent_path()); !r) return r;
  }
  if (!progressMsg.empty()) printLine(progressMsg);

  fs::path tmp = dest;
  tmp += ".tmp";
  bool reuse = false;
  if (fs::exists(tmp, ec)) {
    // An earlier run got this far and was stopped before its swap.
    if (auto have = fileSha256(tmp); have && equalsFold(*have, want)) reuse = true;
  }
  if (!reuse) {
    if (auto r = downloadTo(cdnURL, tmp, options); !r) return r;
    auto got = fileSha256(tmp);
    if (!got) {
      removeQuietly(tmp);
      return fail(got.error());
    }
    if (!equalsFold(*got, want)) {
      removeQuietly(tmp);
      return fail(fmt::format("checksum mismatch: got {} want {}", *got, want));
    }
  }
  for (const auto& step : beforeSwap) {
    if (step) step();
  }
  // The waits between attempts end with the download's context: a player
  // shutting down does not sit out the retries.
  const Context own = Context::background();
  const Context& ctx = options.ctx ? *options.ctx : own;
  std::error_code last;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    fs::rename(tmp, dest, last);
    if (!last) return {};
    if (attempt == 6) break;
    if (auto waited = ctx.sleep(std::chrono::milliseconds(500)); !waited)
      return fail(Error::wrapWith(
          fmt::format("swap into {} failed (still locked?): {}", dest.string(), last.message()), waited.error()));
  }
  return fail(fmt::format("swap into {} failed (still locked?): {}", dest.string(), last.message()));
}

}  // namespace ostrel

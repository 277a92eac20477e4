#include "device/rtsp_probe.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/context.hpp"
#include "base/deadline_call.hpp"
#include "base/text.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using boost::system::error_code;

// The status line is read whole however long the server makes it, up to this
// much: enough for any real server, and a hostile one cannot grow the
// player's memory without limit.
constexpr size_t kMaxStatusLine = 64 * 1024;
// Status lines are cut to this many bytes in error texts.
constexpr size_t kQuoteCut = 80;

std::unexpected<Error> invalidUrl() { return fail("invalid stream URL"); }

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XX" starting at s[i]; none when it is broken.
std::optional<unsigned char> escapeAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size()) return std::nullopt;
  int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
  int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!escapeAt(s, i)) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto b = escapeAt(s, i);
    if (!b) return std::nullopt;
    out += static_cast<char>(*b);
    i += 2;
  }
  return out;
}

// User information as URLs allow it before the percent-decoding.
bool validUserinfo(std::string_view s) {
  constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  return std::ranges::all_of(s, [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return isAlpha(u) || isDigit(u) || extra.find(c) != std::string_view::npos;
  });
}

// The host as written, percent-decoded. Escapes are allowed only where a
// plain character could not stand: bytes outside ASCII, and the "%25" that
// introduces an IPv6 zone. A decoded colon or slash would change where the
// address points.
std::optional<std::string> decodeHost(std::string_view s, bool bracketed) {
  constexpr std::string_view extra = "-._~!$&'()*+,;=";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      auto b = escapeAt(s, i);
      if (!b || (*b < 0x80 && !(bracketed && *b == '%'))) return std::nullopt;
      out += static_cast<char>(*b);
      i += 2;
    } else if (isAlpha(c) || isDigit(c) || c >= 0x80 || extra.find(s[i]) != std::string_view::npos ||
               (bracketed && c == ':')) {
      out += s[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// What may not stand in a request line as it is (a space would end the URI)
// is percent-encoded; escapes already written are kept.
std::string escapeUnsafe(std::string_view s) {
  constexpr std::string_view unsafe = " \"<>\\^`{|}";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || unsafe.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string cutLine(std::string_view line) {
  if (line.size() <= kQuoteCut) return std::string(line);
  return std::string(line.substr(0, kQuoteCut)) + "...";
}

std::string errorText(const error_code& ec) { return trimSpace(ec.message()); }

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  unsigned short number = 0;
};

// Host and port of "host:port" or "[v6]:port".
Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return fail("address " + std::string(addr) + ": " + std::string(why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (startsWith(host, "[")) {
    if (!endsWith(host, "]") || host.size() < 3) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (host.empty()) return bad("missing host in address");
  unsigned short number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return bad("invalid port");
  return HostPort{std::string(host), std::string(port), number};
}

// A name lookup that gives up at the deadline. The system's resolver cannot
// be interrupted, so it is a blocking call with a deadline: an answer that
// comes too late finds nobody waiting.
struct Lookup {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

Result<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                           Steady::time_point deadline, std::chrono::milliseconds timeout) {
  auto found = callWithDeadline<Lookup>(Context::background(), deadline - Steady::now(), [host, port] {
    Lookup l;
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, l.ec);
    for (const auto& entry : results) l.endpoints.push_back(entry.endpoint());
    return l;
  });
  if (!found && found.error().find<DeadlineExceeded>())
    return fail("lookup " + host + ": timed out after " + formatDuration(timeout));
  if (!found) return fail("lookup " + host + ": " + found.error().message());
  if (found->ec) return fail("lookup " + host + ": " + errorText(found->ec));
  if (found->endpoints.empty()) return fail("lookup " + host + ": no addresses");
  return std::move(found->endpoints);
}

// Runs io until the one operation started on sock has called back (done), or
// the deadline passes; then the socket is closed, which ends the operation
// with operation_aborted. True when the deadline came first.
bool runUntil(asio::io_context& io, tcp::socket& sock, const bool& done, Steady::time_point deadline) {
  io.restart();
  io.run_until(deadline);
  if (done) return false;
  error_code ignored;
  sock.close(ignored);
  io.restart();
  io.run();
  return true;
}

// One OPTIONS exchange; stage names the step under way, for failures that
// come as exceptions (resources of the system running out).
Result<RtspStatus> exchange(const std::string& hostPort, const std::string& requestUri,
                            const std::string& authorization, std::chrono::milliseconds timeout,
                            const char*& stage) {
  const auto connectDeadline = Steady::now() + timeout;
  const std::string timedOut = "timed out after " + formatDuration(timeout);

  auto parts = splitHostPort(hostPort);
  if (!parts) return fail("connect failed: " + parts.error().message());
  const auto& [host, port, number] = *parts;

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, number);
  } else {
    auto found = resolve(host, port, connectDeadline, timeout);
    if (!found) return fail("connect failed: " + found.error().message());
    endpoints = std::move(*found);
  }

  asio::io_context io;
  tcp::socket sock(io);  // closed on every way out

  bool done = false;
  asio::async_connect(sock, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (runUntil(io, sock, done, connectDeadline)) return fail("connect failed: " + hostPort + ": " + timedOut);
  if (ec) return fail("connect failed: " + hostPort + ": " + errorText(ec));

  // One deadline for the whole exchange.
  const auto deadline = Steady::now() + timeout;
  stage = "write failed";
  std::string request = "OPTIONS " + requestUri + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: ostrel-player\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n";
  done = false;
  asio::async_write(sock, asio::buffer(request), [&](const error_code& e, size_t) {
    ec = e;
    done = true;
  });
  if (runUntil(io, sock, done, deadline)) return fail("write failed: " + timedOut);
  if (ec) return fail("write failed: " + errorText(ec));

  stage = "no response";
  std::string received;
  size_t lineLength = 0;
  done = false;
  asio::async_read_until(sock, asio::dynamic_buffer(received, kMaxStatusLine), '\n',
                         [&](const error_code& e, size_t n) {
                           ec = e;
                           lineLength = n;
                           done = true;
                         });
  if (runUntil(io, sock, done, deadline)) return fail("no response: " + timedOut);
  if (ec == asio::error::eof) return fail(std::string("no response: connection closed before a line feed"));
  if (ec == asio::error::not_found)
    return fail("no response: first line longer than " + std::to_string(kMaxStatusLine) + " bytes");
  if (ec) return fail("no response: " + errorText(ec));
  return parseRtspStatusLine(std::string_view(received).substr(0, lineLength));
}

}  // namespace

Result<RtspUrl> parseRtspUrl(std::string_view raw) {
  if (std::ranges::any_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return invalidUrl();
  std::string_view rest = raw, fragment, query;
  bool hasQuery = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!validEscapes(fragment)) return invalidUrl();
  }

  // The scheme: a letter, then letters, digits, "+", "-" and ".".
  size_t i = 0;
  while (i < rest.size()) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) ++i;
    else break;
  }
  if (i == 0 || i == rest.size() || rest[i] != ':') return invalidUrl();
  RtspUrl url;
  url.scheme = toLower(rest.substr(0, i));
  rest.remove_prefix(i + 1);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!startsWith(rest, "//")) return invalidUrl();  // no host
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!validEscapes(path)) return invalidUrl();

  std::string_view hostPort = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    if (!validUserinfo(info)) return invalidUrl();
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    auto password = unescape(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user || !password) return invalidUrl();
    url.user = std::move(*user);
    url.password = std::move(*password);
  }

  std::string_view host = hostPort, port;
  bool portWritten = false;
  bool bracketed = startsWith(hostPort, "[");
  if (bracketed) {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos || close < 2) return invalidUrl();
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalidUrl();
      portWritten = true;
      port = after.substr(1);
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    portWritten = true;
  }
  if (host.empty() || !std::ranges::all_of(port, [](char c) { return isDigit(static_cast<unsigned char>(c)); }))
    return invalidUrl();
  auto decoded = bracketed ? decodeHost(host.substr(1, host.size() - 2), true) : decodeHost(host, false);
  if (!decoded) return invalidUrl();
  url.host = bracketed ? "[" + *decoded + "]" : *decoded;
  url.port = std::string(port);

  std::string uri = url.scheme + "://" + std::string(host);
  if (portWritten) uri += ":" + std::string(port);
  uri += path;
  if (hasQuery) uri += "?" + std::string(query);
  if (!fragment.empty()) uri += "#" + std::string(fragment);
  url.requestUri = escapeUnsafe(uri);
  return url;
}

std::string rtspDialAddress(const RtspUrl& url) {
  return url.host + ":" + (url.port.empty() ? std::to_string(kRtspDefaultPort) : url.port);
}

Result<RtspStatus> parseRtspStatusLine(std::string_view raw) {
  std::string line = trimSpace(raw);
  // The first two of at most three fields at single spaces; the reason
  // phrase may hold spaces of its own.
  size_t sp = line.find(' ');
  if (sp == std::string::npos || !startsWith(toUpper(std::string_view(line).substr(0, sp)), "RTSP/"))
    return fail("not an RTSP endpoint: " + quote(cutLine(line)));
  std::string_view second = std::string_view(line).substr(sp + 1);
  second = second.substr(0, second.find(' '));
  size_t digits = 0;
  while (digits < second.size() && isDigit(static_cast<unsigned char>(second[digits]))) ++digits;
  int code = 0;
  auto [end, ec] = std::from_chars(second.data(), second.data() + digits, code);
  if (digits == 0 || ec != std::errc()) return fail("malformed RTSP status line: " + quote(cutLine(line)));
  return RtspStatus{code, std::move(line)};
}

Result<RtspStatus> rtspOptions(const std::string& hostPort, const std::string& requestUri,
                               const std::string& authorization, std::chrono::milliseconds timeout) {
  // Keeps the deadlines within what the clock can add.
  timeout = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), std::chrono::hours(24));
  const char* stage = "connect failed";
  try {
    return exchange(hostPort, requestUri, authorization, timeout, stage);
  } catch (const std::exception& e) {
    return fail(std::string(stage) + ": " + e.what());
  }
}

RtspProbeResult probeRtsp(std::string_view streamUrl, std::chrono::milliseconds timeout) {
  auto url = parseRtspUrl(trimSpace(streamUrl));
  if (!url) return {.Detail = url.error().message()};
  if (!equalsFold(url->scheme, "rtsp"))
    return {.Detail = "unsupported scheme " + quote(url->scheme) + " (expected rtsp)"};
  const std::string address = rtspDialAddress(*url);

  auto status = rtspOptions(address, url->requestUri, "", timeout);
  if (!status) return {.Detail = status.error().message()};
  if ((status->code == 401 || status->code == 403) && !url->user.empty()) {
    // An empty password still sends the user name and the colon.
    status = rtspOptions(address, url->requestUri, "Basic " + base64Encode(url->user + ":" + url->password),
                         timeout);
    if (!status) return {.Detail = status.error().message()};
  }
  RtspProbeResult result{.Detail = status->line};
  result.Ok = status->code >= 200 && status->code <= 299;
  result.AuthRequired = status->code == 401 || status->code == 403;
  return result;
}

}  // namespace ostrel

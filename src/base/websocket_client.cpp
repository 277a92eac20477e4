#include "base/websocket_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/deadline_call.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/tls_roots.hpp"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long close() waits for the peer to answer its close frame before the
// socket is closed regardless.
constexpr std::chrono::seconds kWsCloseGrace{3};

struct WsAddress {
  bool secure = false;
  std::string host;        // without the brackets of an IPv6 address
  uint16_t port = 0;
  std::string hostHeader;  // host[:port], as the Host header carries it
  std::string resource;    // path and query, at least "/"
  std::optional<asio::ip::address> ip;  // when the host is an address itself
};

// Errors name no part of the address: the caller puts its printable form in
// front.
Result<WsAddress> parseWsAddress(std::string_view address) {
  WsAddress a;
  const size_t sep = address.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : toLower(address.substr(0, sep));
  if (scheme == "wss") a.secure = true;
  else if (scheme != "ws") return fail("not a ws:// or wss:// address");
  std::string_view rest = address.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  a.resource = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (a.resource.front() == '?') a.resource.insert(0, "/");
  if (std::any_of(a.resource.begin(), a.resource.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return fail("the address holds spaces or control characters");
  if (authority.find('@') != std::string_view::npos) return fail("user information in the address is not supported");

  std::string_view host = authority, port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in the address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("invalid port");
    if (!after.empty()) port = after.substr(1);
    bracketed = true;
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address must be in brackets");
  }
  if (host.empty()) return fail("no host in the address");
  a.host = std::string(host);
  const uint16_t standard = a.secure ? 443 : 80;
  a.port = standard;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("invalid port");
    a.port = static_cast<uint16_t>(value);
  }
  beast::error_code ec;
  auto ip = asio::ip::make_address(a.host, ec);
  if (!ec) a.ip = ip;
  if (bracketed && !(a.ip && a.ip->is_v6())) return fail("not an IPv6 address in brackets");
  a.hostHeader = bracketed ? "[" + a.host + "]" : a.host;
  if (a.port != standard) a.hostHeader += ":" + std::to_string(a.port);
  return a;
}

// A subprotocol name is an HTTP token: no spaces, commas or separators.
bool isWsToken(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
  });
}

std::string closeReasonText(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "no close code";
  std::string text = "code " + std::to_string(static_cast<int>(r.code));
  if (!r.reason.empty()) text += " " + quote(clipText(std::string_view(r.reason.data(), r.reason.size())));
  return text;
}

// One blocking call's outcome, shared by the calling thread and the
// connection's thread (under the connection's lock).
struct WsOp {
  bool done = false;
  beast::error_code ec;
  std::optional<Error> failure;  // a reason of our own, beyond ec
  const char* stage = "";        // the opening's step that failed
  WebSocketMessage message;
};

}  // namespace

struct WebSocket::Impl {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Impl(Context c, std::string printableAddr, WsAddress addr, std::vector<std::string> protocols,
       WebSocketOptions o)
      : ctx(std::move(c)),
        printable(std::move(printableAddr)),
        prefix("websocket " + quote(printable)),
        address(std::move(addr)),
        offered(std::move(protocols)),
        opts(std::move(o)) {}

  ~Impl() { stopThread(); }

  // Set before the thread starts; constant after.
  const Context ctx;
  const std::string printable;
  const std::string prefix;
  const WsAddress address;
  const std::vector<std::string> offered;
  const WebSocketOptions opts;

  // First, so that it is destroyed last: everything below uses it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<PlainWs> plain;
  std::optional<SecureWs> secure;
  asio::steady_timer dialTimer{io};
  asio::steady_timer writeTimer{io};
  asio::steady_timer closeTimer{io};
  std::vector<tcp::endpoint> endpoints;  // where the name led
  beast::flat_buffer readBuf;
  websocket::response_type upgradeReply;
  std::thread thread;

  // The connection thread's own state.
  bool opened = false;
  bool writing = false;
  uint64_t writeSerial = 0;
  bool closing = false;
  bool socketDown = false;

  // Shared with the calling threads, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> closedWhy;  // why the connection closed (the first reason)
  bool closedDone = false;         // its socket is closed
  std::string chosen;              // the server's subprotocol
  // One read and one write at a time.
  std::mutex readMu;
  std::mutex writeMu;

  template <class F>
  void withStream(F&& f) {
    if (secure) f(*secure);
    else f(*plain);
  }

  Result<void> setUpTls() {
    SSL_CTX* native = tls.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (!opts.caFile.empty()) {
      beast::error_code ec;
      tls.load_verify_file(opts.caFile.string(), ec);
      if (ec) return fail("CA file " + quote(opts.caFile.string()) + ": " + ec.message());
    } else if (auto roots = useSystemTrustRoots(native); !roots) {
      return roots;
    }
    secure.emplace(io, tls);
    SSL* ssl = secure->next_layer().native_handle();
    // The certificate must name the host: its address when the address is
    // an IP, its name otherwise (which also goes out as the server name, so
    // that a server of many names shows the right certificate).
    bool named = false;
    if (address.ip) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, address.host.c_str()) == 1 && SSL_set1_host(ssl, address.host.c_str()) == 1;
    }
    if (!named) return fail("TLS: cannot set the host name to check");
    return {};
  }

  void startThread() {
    thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          say("{}: {}", prefix, e.what());
        }
      }
    });
  }

  void stopThread() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void complete(const std::shared_ptr<WsOp>& op, beast::error_code ec) {
    {
      std::lock_guard lk(mu);
      op->ec = ec;
      op->done = true;
    }
    cv.notify_all();
  }

  // --- On the connection's thread from here to the end of the struct. ---

  // Closes the connection for why (the first reason stays): with a close
  // frame when graceful and nothing is being written, else at once.
  void shutDown(Error why, bool graceful) {
    {
      std::lock_guard lk(mu);
      if (!closedWhy) closedWhy = std::move(why);
    }
    cv.notify_all();
    if (closing) return;
    closing = true;
    dialTimer.cancel();
    bool open = false;
    withStream([&](auto& ws) { open = ws.is_open(); });
    if (!graceful || !opened || writing || !open) return dropSocket();
    closeTimer.expires_after(kWsCloseGrace);
    closeTimer.async_wait([this](beast::error_code ec) {
      if (!ec) dropSocket();
    });
    withStream([&](auto& ws) {
      ws.async_close(websocket::close_code::normal, [this](beast::error_code) { dropSocket(); });
    });
  }

  // Ends every operation under way on the socket.
  void dropSocket() {
    if (socketDown) return;
    socketDown = true;
    dialTimer.cancel();
    writeTimer.cancel();
    closeTimer.cancel();
    // Cancelled and shut down before the close: Windows (and Wine) end a
    // send that is stuck in a full window on these, not always on the close.
    withStream([&](auto& ws) {
      auto& sock = beast::get_lowest_layer(ws).socket();
      beast::error_code ignored;
      sock.cancel(ignored);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
    {
      std::lock_guard lk(mu);
      closedDone = true;
    }
    cv.notify_all();
  }

  // Opens within left, the part of limit that the name lookup left over.
  void open(Duration left, Duration limit, const std::shared_ptr<WsOp>& op) {
    if (closing) return finishOpen(op, asio::error::operation_aborted, "connect");
    dialTimer.expires_after(left);
    dialTimer.async_wait([this, limit](beast::error_code ec) {
      if (ec || opened || closing) return;
      shutDown(Error::withDetail("opening timed out after " + formatDuration(limit), WebSocketTimeout{}), false);
    });
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          endpoints, [this, op, &ws](beast::error_code ec, const tcp::endpoint&) {
            if (ec || closing) return finishOpen(op, ec, "connect");
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, SecureWs>) {
              ws.next_layer().async_handshake(asio::ssl::stream_base::client, [this, op, &ws](beast::error_code hs) {
                if (hs) {
                  const long verified = SSL_get_verify_result(ws.next_layer().native_handle());
                  if (verified != X509_V_OK)
                    op->failure = Error(std::string("TLS handshake: ") + hs.message() + ": " +
                                        X509_verify_cert_error_string(verified));
                }
                if (hs || closing) return finishOpen(op, hs, "TLS handshake");
                upgrade(ws, op);
              });
            } else {
              upgrade(ws, op);
            }
          });
    });
  }

  template <class Ws>
  void upgrade(Ws& ws, const std::shared_ptr<WsOp>& op) {
    std::string protocols;
    for (const auto& p : offered) protocols += (protocols.empty() ? "" : ", ") + p;
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      req.set(http::field::user_agent, "ostrel-player");
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    ws.read_message_max(opts.maxMessageBytes);
    ws.async_handshake(upgradeReply, address.hostHeader, address.resource, [this, op](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        const unsigned status = upgradeReply.result_int();
        const std::string reason(upgradeReply.reason());
        op->failure = Error("upgrade refused: " + std::to_string(status) + (reason.empty() ? "" : " ") +
                            clipText(reason));
      }
      if (ec || closing) return finishOpen(op, ec, "upgrade");
      const std::string answer(upgradeReply[http::field::sec_websocket_protocol]);
      if (!answer.empty() && std::find(offered.begin(), offered.end(), answer) == offered.end()) {
        op->failure = Error("the server chose subprotocol " + quote(clipText(answer)) + ", which was not offered");
        return finishOpen(op, websocket::error::upgrade_declined, "upgrade");
      }
      opened = true;
      dialTimer.cancel();
      {
        std::lock_guard lk(mu);
        chosen = answer;
      }
      finishOpen(op, {}, "");
    });
  }

  void finishOpen(const std::shared_ptr<WsOp>& op, beast::error_code ec, const char* stage) {
    // A step that succeeded just as the opening was abandoned still fails.
    if (!ec && closing) ec = asio::error::operation_aborted;
    op->stage = stage;
    complete(op, ec);
  }

  void startRead(const std::shared_ptr<WsOp>& op) {
    if (closing) return complete(op, asio::error::operation_aborted);
    readBuf.clear();
    withStream([&](auto& ws) {
      ws.async_read(readBuf, [this, op, &ws](beast::error_code ec, std::size_t) {
        if (!ec) {
          op->message.binary = ws.got_binary();
          op->message.data = beast::buffers_to_string(readBuf.data());
          readBuf.clear();
        } else if (ec == websocket::error::closed) {
          shutDown(Error::withDetail("closed by the peer (" + closeReasonText(ws.reason()) + ")",
                                     WebSocketClosed{static_cast<int>(ws.reason().code), true}),
                   false);
        } else if (ec == websocket::error::message_too_big) {
          shutDown(Error::withDetail(fmt::format("message larger than the limit of {} bytes; connection closed",
                                                 opts.maxMessageBytes),
                                     WebSocketTooLarge{}),
                   false);
        } else {
          shutDown(Error::withDetail("connection lost: " + ec.message(), WebSocketClosed{}), false);
        }
        complete(op, ec);
      });
    });
  }

  void startWrite(const std::shared_ptr<WsOp>& op, std::string_view data, bool binary) {
    if (closing) return complete(op, asio::error::operation_aborted);
    writing = true;
    const uint64_t serial = ++writeSerial;
    writeTimer.expires_after(opts.writeTimeout);
    writeTimer.async_wait([this, serial](beast::error_code ec) {
      if (ec || !writing || serial != writeSerial) return;
      shutDown(Error::withDetail("write timed out after " + formatDuration(opts.writeTimeout) +
                                     "; connection closed",
                                 WebSocketTimeout{}),
               false);
    });
    withStream([&](auto& ws) {
      ws.binary(binary);
      ws.async_write(asio::buffer(data.data(), data.size()), [this, op](beast::error_code ec, std::size_t) {
        writing = false;
        writeTimer.cancel();
        if (ec) shutDown(Error::withDetail("write: " + ec.message() + "; connection closed", WebSocketClosed{}), false);
        complete(op, ec);
      });
    });
  }

  // --- Back on the calling threads. ---

  // Why the opening failed, once op is done.
  Error openFailure(const WsOp& op) {
    // The caller's own deadline may be what came first. (Only here, on the
    // caller's thread: asking a context may end it, and ending it runs its
    // callbacks, which must never run on the connection's thread.)
    if (auto why = ctx.err()) return *why;
    std::lock_guard lk(mu);
    if (closedWhy) return *closedWhy;  // the time limit, the context or close()
    if (op.failure) return *op.failure;
    return Error(std::string(op.stage) + ": " + op.ec.message());
  }

  // Why an operation failed: the reason the connection closed.
  Error closedError(const WsOp& op) {
    std::lock_guard lk(mu);
    return Error::wrap(prefix, closedWhy ? *closedWhy : Error(op.ec.message()));
  }

  Result<void> write(std::string_view data, bool binary) {
    std::lock_guard oneWriter(writeMu);
    {
      std::lock_guard lk(mu);
      if (closedWhy) return fail(Error::wrap(prefix, *closedWhy));
    }
    auto op = std::make_shared<WsOp>();
    asio::post(io, [this, op, data, binary] { startWrite(op, data, binary); });
    // The write reads the caller's bytes until it is done, so the wait is
    // for its end, which a close or the time limit brings at once.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return op->done; });
    lk.unlock();
    if (!op->ec) return {};
    return fail(closedError(*op));
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  onCtxDone_.reset();
  close();
  impl_->stopThread();
}

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, std::string_view address,
                                                    Duration handshakeLimit, std::vector<std::string> subprotocols,
                                                    WebSocketOptions options) {
  std::string printable = webSocketPrintableAddress(address);
  const std::string prefix = "websocket " + quote(printable);
  auto parsed = parseWsAddress(address);
  if (!parsed) return fail(Error::wrap(prefix, parsed.error()));
  for (const auto& p : subprotocols)
    if (!isWsToken(p)) return fail(prefix + ": subprotocol " + quote(clipText(p)) + " is not a valid name");
  if (auto e = ctx.err()) return fail(Error::wrap(prefix, *e));
  const Clock& clock = ctx.clock();
  const SteadyTime start = clock.steadyNow();
  auto timedOut = [&] {
    return fail(Error::wrap(
        prefix, Error::withDetail("opening timed out after " + formatDuration(handshakeLimit), WebSocketTimeout{})));
  };

  auto impl = std::make_shared<Impl>(ctx, std::move(printable), std::move(*parsed), std::move(subprotocols),
                                     std::move(options));
  const WsAddress& where = impl->address;
  if (where.secure) {
    if (auto ok = impl->setUpTls(); !ok) return fail(Error::wrap(prefix, ok.error()));
  } else {
    impl->plain.emplace(impl->io);
  }

  if (where.ip) {
    impl->endpoints.emplace_back(*where.ip, where.port);
  } else {
    // The system's resolver cannot be interrupted: a lookup that outlasts
    // the limit is left to end by itself.
    struct WsLookup {
      beast::error_code ec;
      std::vector<tcp::endpoint> endpoints;
    };
    auto found = callWithDeadline<WsLookup>(ctx, handshakeLimit, [host = where.host, port = where.port] {
      WsLookup l;
      asio::io_context io;
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, l.ec);
      for (const auto& entry : results) l.endpoints.push_back(entry.endpoint());
      return l;
    });
    if (!found) {
      if (auto e = ctx.err()) return fail(Error::wrap(prefix, *e));
      if (found.error().find<DeadlineExceeded>()) return timedOut();
      return fail(Error::wrap(prefix, Error::wrap("lookup " + where.host, found.error())));
    }
    if (found->ec) return fail(prefix + ": lookup " + where.host + ": " + found->ec.message());
    if (found->endpoints.empty()) return fail(prefix + ": lookup " + where.host + ": no addresses");
    impl->endpoints = std::move(found->endpoints);
  }
  Duration left = handshakeLimit - (clock.steadyNow() - start);
  if (auto deadline = ctx.deadline()) left = std::min(left, *deadline - clock.steadyNow());
  if (left <= Duration::zero()) {
    if (auto e = ctx.err()) return fail(Error::wrap(prefix, *e));
    return timedOut();
  }

  try {
    impl->startThread();
  } catch (const std::system_error& e) {
    return fail(prefix + ": " + e.what());
  }
  // From here the connection owns the thread: any return below ends it.
  std::unique_ptr<WebSocket> conn(new WebSocket(impl));
  conn->onCtxDone_.emplace(ctx.onDone([weak = std::weak_ptr<Impl>(impl)] {
    // The connection's thread runs only while the connection exists, so the
    // posted job never outlives what it touches; posted after the end, it
    // is dropped unrun.
    auto s = weak.lock();
    if (!s) return;
    auto why = s->ctx.err();
    asio::post(s->io, [raw = s.get(), reason = why ? *why : cancelledError()] { raw->shutDown(reason, true); });
  }));
  auto op = std::make_shared<WsOp>();
  asio::post(impl->io, [raw = impl.get(), op, left, handshakeLimit] { raw->open(left, handshakeLimit, op); });
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait(lk, [&] { return op->done; });
  }
  if (op->ec) return fail(Error::wrap(prefix, impl->openFailure(*op)));
  return conn;
}

const std::string& WebSocket::subprotocol() const { return impl_->chosen; }

const std::string& WebSocket::printableAddress() const { return impl_->printable; }

Result<void> WebSocket::writeText(std::string_view text) { return impl_->write(text, false); }

Result<void> WebSocket::writeBinary(std::string_view bytes) { return impl_->write(bytes, true); }

Result<WebSocketMessage> WebSocket::read() {
  Impl& s = *impl_;
  std::lock_guard oneReader(s.readMu);
  {
    std::lock_guard lk(s.mu);
    if (s.closedWhy) return fail(Error::wrap(s.prefix, *s.closedWhy));
  }
  auto op = std::make_shared<WsOp>();
  asio::post(s.io, [&s, op] { s.startRead(op); });
  std::unique_lock lk(s.mu);
  // The read fills a buffer of the connection, not the caller's: a close
  // ends the wait at once, and the read's own end comes whenever it comes.
  s.cv.wait(lk, [&] { return op->done || s.closedWhy.has_value(); });
  if (op->done && !op->ec) return std::move(op->message);
  lk.unlock();
  return fail(s.closedError(*op));
}

void WebSocket::close() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] { s.shutDown(Error::withDetail("connection closed", WebSocketClosed{}), true); });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.closedDone; });
}

std::string webSocketPrintableAddress(std::string_view address) {
  std::string_view s = address.substr(0, address.find_first_of("?#"));
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return clipText(s);
  const size_t hostAt = sep + 3;
  const size_t pathAt = std::min(s.find('/', hostAt), s.size());
  const size_t at = s.substr(0, pathAt).rfind('@');
  if (at == std::string_view::npos || at < hostAt) return clipText(s);
  return clipText(std::string(s.substr(0, hostAt)) + std::string(s.substr(at + 1)));
}

}  // namespace ostrel

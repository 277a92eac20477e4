#include "base/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsFold(k, name)) return v;
  return {};
}

std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') out += ' ';
    else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

std::string ServerRequest::queryValue(std::string_view key) const {
  for (const auto& pair : split(query, "&")) {
    auto eq = pair.find('=');
    std::string k = formUnescape(pair.substr(0, eq));
    if (k == key) return eq == std::string::npos ? "" : formUnescape(pair.substr(eq + 1));
  }
  return {};
}

namespace {

// The handler's view of a parsed request; the peer is the caller's to fill in.
ServerRequest requestFrom(http::request<http::string_body>& req) {
  ServerRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  return r;
}

}  // namespace

Result<ServerRequest> parseServerRequest(std::string_view bytes, size_t maxBody) {
  // The parser takes an end before any byte for a clean end of stream.
  if (bytes.empty()) return fail("bad request: no bytes");
  http::request_parser<http::string_body> parser;
  parser.body_limit(maxBody);
  parser.eager(true);
  size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    size_t n = used < bytes.size() ? parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec) : 0;
    used += n;
    if (ec && ec != http::error::need_more) return fail("bad request: " + ec.message());
    if (n == 0) {
      // Every byte is in: what is still missing never comes.
      parser.put_eof(ec);
      if (ec) return fail("bad request: " + ec.message());
      if (!parser.is_done()) return fail("bad request: cut short");
    }
  }
  return requestFrom(parser.get());
}

ServerResponse ServerResponse::text(int status, std::string body, std::string type) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

ServerResponse ServerResponse::notFound() { return text(404, "404 page not found\n"); }

// ---------------------------------------------------------------- WebSocket connections

// Stands between the handles and the connections: once the server stops, no
// handle reaches a connection again, so nothing touches a socket whose
// io_context is going away. Taken shared by every call on a handle, alone by
// stop().
struct ServerWebSocket::Gate {
  std::shared_mutex mu;
  bool open = true;
};

// The server's open WebSocket connections, for the onClose of each at stop.
struct ServerWebSocketRegistry {
  std::shared_ptr<ServerWebSocket::Gate> gate = std::make_shared<ServerWebSocket::Gate>();
  std::mutex mu;
  std::unordered_map<const void*, std::weak_ptr<ServerWebSocket::Conn>> conns;

  void add(const void* key, std::weak_ptr<ServerWebSocket::Conn> c) {
    std::lock_guard lk(mu);
    conns.emplace(key, std::move(c));
  }
  void remove(const void* key) {
    std::lock_guard lk(mu);
    conns.erase(key);
  }
};

struct ServerWebSocket::Conn : std::enable_shared_from_this<Conn> {
  struct Out {
    std::string data;
    bool binary = false;
    bool close = false;  // the close frame, last of all
    int code = 1000;
    std::string reason;
  };

  Conn(std::shared_ptr<ServerWebSocketRegistry> r, beast::tcp_stream&& stream, WebSocketAccept a, std::string peerAddress)
      : registry(std::move(r)),
        ws(std::move(stream)),
        writeTimer(ws.get_executor()),
        limits(std::move(a)),
        callbacks(std::move(limits.callbacks)),
        peer(std::move(peerAddress)) {}

  const std::shared_ptr<ServerWebSocketRegistry> registry;
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer writeTimer;
  beast::flat_buffer readBuf;
  http::request<http::string_body> upgradeRequest;
  WebSocketAccept limits;  // its callbacks moved out below
  // Called on the connection's strand, or by stop() once the server's
  // threads are gone; released after onClose.
  WebSocketCallbacks callbacks;
  std::string peer;
  WebSocketHandle handle;

  // The strand's own.
  Out current;
  uint64_t writeSerial = 0;
  bool writeInFlight = false;

  // Shared with the threads that send, under mu.
  std::mutex mu;
  std::deque<Out> queue;
  size_t queued = 0;
  bool opened = false;
  bool pumping = false;    // a write (or the close) is under way or posted
  bool closeAsked = false; // close() came: nothing more is queued or delivered
  bool ended = false;      // the connection is over
  bool closeFired = false;

  void start(http::request<http::string_body> req) {
    upgradeRequest = std::move(req);
    handle = std::make_shared<ServerWebSocket>(weak_from_this(), registry->gate, peer);
    registry->add(this, weak_from_this());
    // The WebSocket's own timeouts from here: the handshake, the close, and
    // an idle peer (pinged first). The HTTP read's limit must not linger.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([p = limits.subprotocol](websocket::response_type& res) {
      if (!p.empty()) res.set(http::field::sec_websocket_protocol, p);
    }));
    ws.read_message_max(limits.maxMessageBytes);
    ws.async_accept(upgradeRequest, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->registry->remove(self.get());
        self->shutSocket();
        return;
      }
      {
        std::lock_guard lk(self->mu);
        self->opened = true;
      }
      if (self->callbacks.onOpen) {
        try {
          self->callbacks.onOpen(self->handle);
        } catch (...) {
        }
      }
      self->read();
    });
  }

  void read() {
    ws.async_read(readBuf, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      std::string data = beast::buffers_to_string(self->readBuf.data());
      self->readBuf.consume(self->readBuf.size());
      const bool binary = self->ws.got_binary();
      bool deliver = false;
      {
        std::lock_guard lk(self->mu);
        deliver = !self->closeAsked && !self->ended;
      }
      if (deliver && self->callbacks.onMessage) {
        try {
          self->callbacks.onMessage(self->handle, std::move(data), binary);
        } catch (...) {
        }
      }
      self->read();
    });
  }

  // From any thread.
  void enqueue(Out o) {
    bool kick = false;
    {
      std::lock_guard lk(mu);
      if (ended || closeAsked) return;
      if (o.close) closeAsked = true;
      queued += o.data.size();
      queue.push_back(std::move(o));
      trimLocked();
      handle->queued_ = queued;
      handle->highWater_ = std::max<size_t>(handle->highWater_, queued);
      if (opened && !pumping) kick = pumping = true;
    }
    if (kick) asio::post(ws.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  // Keeps the queue within its bounds: the oldest binary message goes first;
  // when text alone is over them, the peer cannot follow and is closed.
  void trimLocked() {
    auto binaries = [&] {
      return static_cast<size_t>(std::count_if(queue.begin(), queue.end(), [](const Out& o) { return o.binary; }));
    };
    while (queued > limits.maxQueuedBytes ||
           (queue.size() > limits.maxQueuedMessages && binaries() > limits.maxQueuedMessages)) {
      auto oldest = std::find_if(queue.begin(), queue.end(), [](const Out& o) { return o.binary && !o.close; });
      if (oldest == queue.end()) {
        handle->dropped_ += queue.size();
        queue.clear();
        queued = 0;
        closeAsked = true;
        queue.push_back(Out{.close = true, .code = 1008, .reason = "peer too slow"});
        return;
      }
      queued -= oldest->data.size();
      queue.erase(oldest);
      ++handle->dropped_;
    }
  }

  // On the strand: writes the next message, or the close frame.
  void pump() {
    {
      std::lock_guard lk(mu);
      if (ended || queue.empty()) {
        pumping = false;
        return;
      }
      current = std::move(queue.front());
      queue.pop_front();
      queued -= current.data.size();
      handle->queued_ = queued;
    }
    armWriteTimer();
    if (current.close) {
      // Nothing is written after the close frame: pumping stays set.
      websocket::close_reason why(static_cast<websocket::close_code>(current.code), current.reason);
      ws.async_close(why, [self = shared_from_this()](beast::error_code ec) {
        self->disarmWriteTimer();
        // The read under way ends once the peer answers (or the socket
        // closes here); it ends the connection.
        if (ec) self->shutSocket();
      });
      return;
    }
    ws.text(!current.binary);
    ws.async_write(asio::buffer(current.data), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarmWriteTimer();
      self->current.data.clear();
      self->current.data.shrink_to_fit();
      if (ec) return self->shutSocket();
      self->pump();
    });
  }

  void armWriteTimer() {
    const uint64_t serial = ++writeSerial;
    writeInFlight = true;
    writeTimer.expires_after(limits.writeTimeout);
    writeTimer.async_wait([self = shared_from_this(), serial](beast::error_code ec) {
      if (ec || !self->writeInFlight || serial != self->writeSerial) return;
      // A peer that does not take a message within the limit is dropped.
      self->shutSocket();
    });
  }

  void disarmWriteTimer() {
    writeInFlight = false;
    writeTimer.cancel();
  }

  // On the strand: everything under way fails, which ends the connection.
  void shutSocket() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    // Cancelled first: on Windows (and under Wine) closing alone does not end
    // a send stuck on a peer's full window.
    sock.cancel(ignored);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // On the strand, when the read fails: the connection is over.
  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
      queue.clear();
      queued = 0;
      handle->queued_ = 0;
    }
    disarmWriteTimer();
    shutSocket();
    registry->remove(this);
    fireClose();
  }

  void fireClose() {
    {
      std::lock_guard lk(mu);
      if (!opened || closeFired) return;
      closeFired = true;
      ended = true;
    }
    if (callbacks.onClose) {
      try {
        callbacks.onClose(handle);
      } catch (...) {
      }
    }
    callbacks = {};
  }
};

ServerWebSocket::ServerWebSocket(std::weak_ptr<Conn> conn, std::shared_ptr<Gate> gate, std::string peer)
    : conn_(std::move(conn)), gate_(std::move(gate)), peer_(std::move(peer)) {}

ServerWebSocket::~ServerWebSocket() = default;

template <class F>
void ServerWebSocket::withConn(F&& f) const {
  std::shared_lock lk(gate_->mu);
  if (!gate_->open) return;
  if (auto c = conn_.lock()) f(*c);
}

void ServerWebSocket::sendText(std::string text) {
  withConn([&](Conn& c) { c.enqueue(Conn::Out{.data = std::move(text)}); });
}

void ServerWebSocket::sendBinary(std::string bytes) {
  withConn([&](Conn& c) { c.enqueue(Conn::Out{.data = std::move(bytes), .binary = true}); });
}

void ServerWebSocket::close(int code, std::string reason) {
  // A close reason travels in a control frame: at most 123 bytes.
  if (reason.size() > 123) reason.resize(123);
  withConn([&](Conn& c) { c.enqueue(Conn::Out{.close = true, .code = code, .reason = std::move(reason)}); });
}

size_t ServerWebSocket::queuedBytes() const { return queued_; }
size_t ServerWebSocket::queuedBytesHighWater() const { return highWater_; }
size_t ServerWebSocket::droppedMessages() const { return dropped_; }

// ---------------------------------------------------------------- the server

struct HttpServer::Impl {
  asio::io_context io;
  // On a strand: the accept chain and the close from stop() never overlap
  // when several threads serve.
  tcp::acceptor acceptor{asio::make_strand(io)};
  // Paces new accepts after a failed one (out of descriptors, say), which
  // would otherwise fail again at once and spin a serving thread.
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::chrono::milliseconds acceptBackoff{0};
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<ServerWebSocketRegistry> websockets = std::make_shared<ServerWebSocketRegistry>();
  std::vector<std::jthread> threads;
  uint16_t port = 0;
  bool stopped = false;

  void accept() {
    // Each connection gets a strand of its own: with several threads, its
    // timeout and its reads never run at the same time.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
        acceptRetry.expires_after(acceptBackoff);
        acceptRetry.async_wait([this](beast::error_code waited) {
          if (!waited && acceptor.is_open()) accept();
        });
        return;
      }
      acceptBackoff = std::chrono::milliseconds(0);
      std::make_shared<Session>(this, std::move(sock))->start();
      accept();
    });
  }

  struct Session : std::enable_shared_from_this<Session> {
    Impl* srv;
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> res;
    std::string peer;
    int peerPort = 0;

    Session(Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) {
        peer = ep.address().to_string();
        peerPort = ep.port();
      }
    }

    void start() { readHeader(); }

    void readHeader() {
      parser.emplace();
      parser->body_limit(srv->opts.maxBody);
      stream.expires_after(srv->opts.headerTimeout);
      http::async_read_header(stream, buf, *parser,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }

    void readBody() {
      stream.expires_after(srv->opts.bodyTimeout);
      http::async_read(stream, buf, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->handle();
      });
    }

    void handle() {
      auto& req = parser->get();
      ServerRequest r = requestFrom(req);
      r.remoteAddress = peer;
      r.remotePort = peerPort;
      if (srv->opts.upgrade && websocket::is_upgrade(req)) return upgrade(r);
      ServerResponse out;
      try {
        out = srv->handler(r);
      } catch (const std::exception& e) {
        out = ServerResponse::text(500, std::string("internal error: ") + e.what() + "\n");
      }
      respond(std::move(out), req.version(), req.keep_alive());
    }

    // A WebSocket upgrade: refused with a plain answer (and the connection
    // closed after it), or handed to a connection of its own.
    void upgrade(const ServerRequest& r) {
      UpgradeAnswer answer;
      try {
        answer = srv->opts.upgrade(r);
      } catch (const std::exception& e) {
        answer = ServerResponse::text(500, std::string("internal error: ") + e.what() + "\n");
      }
      if (auto* accepted = std::get_if<WebSocketAccept>(&answer)) {
        auto conn = std::make_shared<ServerWebSocket::Conn>(srv->websockets, std::move(stream), std::move(*accepted),
                                                            peer);
        conn->start(parser->release());
        return;
      }
      respond(std::move(std::get<ServerResponse>(answer)), parser->get().version(), false);
    }

    void respond(ServerResponse out, unsigned version, bool keepAlive) {
      res = {};
      res.version(version);
      res.result(static_cast<unsigned>(out.status));
      for (auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      stream.expires_after(srv->opts.bodyTimeout);
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec || !self->res.keep_alive()) return self->close();
        self->readHeader();
      });
    }

    void close() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    }
  };
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, uint16_t port, Handler handler,
                                                       ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->opts = options;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  impl->acceptor.open(ep.protocol(), ec);
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second socket bind a port that is
  // already listening (a second player past the single-instance guard);
  // exclusive use is what makes a taken port fail there.
  if (!ec)
    impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // Lets a restarted player bind again while old connections linger in
  // TIME_WAIT; a port another socket listens on still fails here.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  Impl* raw = impl.get();
  for (int i = 0; i < std::max(1, options.threads); ++i)
    impl->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  {
    // From here no handle reaches a connection.
    std::unique_lock lk(impl_->websockets->gate->mu);
    impl_->websockets->gate->open = false;
  }
  asio::post(impl_->acceptor.get_executor(), [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->io.stop();
  impl_->threads.clear();  // joins
  // The WebSocket connections still open end with the server: their sockets
  // are closed here (no thread of the server runs any more), so that the
  // peers learn it at once.
  std::vector<std::shared_ptr<ServerWebSocket::Conn>> open;
  {
    std::lock_guard lk(impl_->websockets->mu);
    for (auto& [key, weak] : impl_->websockets->conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    impl_->websockets->conns.clear();
  }
  for (auto& c : open) {
    c->shutSocket();
    c->fireClose();
  }
}

}  // namespace ostrel

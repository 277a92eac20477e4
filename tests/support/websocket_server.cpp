#include "support/websocket_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketTestServer::Impl {
  explicit Impl(WsServerOptions o) : opts(std::move(o)) {}

  const WsServerOptions opts;
  bool secure = false;
  // First, so that it is destroyed last: the sessions its handlers still
  // hold go with it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  // Connections held open with nothing under way (the connection thread's).
  std::vector<std::shared_ptr<void>> held;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  std::vector<WsHandshakeSeen> seen;
  // Scripted mode: one entry per upgraded connection, whose functions hand
  // their work to the connection thread; and what the clients sent.
  struct Link {
    std::function<void(std::string, bool)> send;
    std::function<void()> close;
    bool ended = false;
  };
  std::vector<Link> links;
  std::vector<WsReceived> messages;

  template <class Ws>
  struct Session : std::enable_shared_from_this<Session<Ws>> {
    static constexpr bool kSecure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;
    Impl* srv;
    Ws ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;

    template <class... Args>
    Session(Impl* s, Args&&... args) : srv(s), ws(std::forward<Args>(args)...) {}

    void start() {
      if constexpr (kSecure) {
        ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                        [self = this->shared_from_this()](beast::error_code ec) {
          if (!ec) self->readRequest();
        });
      } else {
        readRequest();
      }
    }

    void readRequest() {
      http::async_read(ws.next_layer(), buf, req, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->answer();
      });
    }

    void answer() {
      WsHandshakeSeen s;
      s.target = std::string(req.target());
      s.host = std::string(req[http::field::host]);
      const std::string offered(req[http::field::sec_websocket_protocol]);
      size_t at = 0;
      while (at < offered.size()) {
        size_t comma = std::min(offered.find(',', at), offered.size());
        std::string p = offered.substr(at, comma - at);
        p.erase(0, p.find_first_not_of(" \t"));
        p.erase(p.find_last_not_of(" \t") + 1);
        if (!p.empty()) s.offered.push_back(p);
        at = comma + 1;
      }
      if (!srv->opts.forcedProtocol.empty()) {
        s.chosen = srv->opts.forcedProtocol;
      } else {
        for (const auto& p : s.offered) {
          if (std::find(srv->opts.protocols.begin(), srv->opts.protocols.end(), p) != srv->opts.protocols.end()) {
            s.chosen = p;
            break;
          }
        }
      }
      ws.set_option(websocket::stream_base::decorator([chosen = s.chosen](websocket::response_type& res) {
        if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
      }));
      {
        std::lock_guard lk(srv->mu);
        srv->seen.push_back(std::move(s));
      }
      srv->cv.notify_all();
      ws.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->buf.consume(self->buf.size());
        if (self->srv->opts.mode == WsServerMode::Silent) {
          self->srv->held.push_back(self);
          return;
        }
        if (self->srv->opts.mode == WsServerMode::Scripted) {
          self->script();
          return;
        }
        self->echo();
      });
    }

    // Scripted mode, all on the connection thread.
    int index = -1;
    std::deque<std::pair<std::string, bool>> outbox;
    bool writing = false;
    bool closeAfterWrites = false;

    void script() {
      std::weak_ptr<Session> weak = this->shared_from_this();
      Impl* s = srv;
      {
        std::lock_guard lk(srv->mu);
        index = static_cast<int>(srv->links.size());
        srv->links.push_back(Link{
            [s, weak](std::string data, bool binary) {
              asio::post(s->io, [weak, data = std::move(data), binary]() mutable {
                if (auto self = weak.lock()) self->enqueue(std::move(data), binary);
              });
            },
            [s, weak] {
              asio::post(s->io, [weak] {
                if (auto self = weak.lock()) self->closeNow();
              });
            },
            false});
      }
      srv->cv.notify_all();
      readScripted();
    }

    void readScripted() {
      ws.async_read(buf, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          {
            std::lock_guard lk(self->srv->mu);
            self->srv->links[static_cast<size_t>(self->index)].ended = true;
          }
          self->srv->cv.notify_all();
          return;
        }
        WsReceived r{self->index, beast::buffers_to_string(self->buf.data()), !self->ws.got_text()};
        self->buf.consume(self->buf.size());
        {
          std::lock_guard lk(self->srv->mu);
          self->srv->messages.push_back(std::move(r));
        }
        self->srv->cv.notify_all();
        self->readScripted();
      });
    }

    void enqueue(std::string data, bool binary) {
      outbox.emplace_back(std::move(data), binary);
      if (!writing) writeNext();
    }

    void writeNext() {
      if (outbox.empty()) {
        writing = false;
        if (closeAfterWrites) closeNow();
        return;
      }
      writing = true;
      ws.binary(outbox.front().second);
      ws.async_write(asio::buffer(outbox.front().first), [self = this->shared_from_this()](beast::error_code ec, size_t) {
        self->outbox.pop_front();
        if (ec) {
          self->outbox.clear();
          self->writing = false;
          return;
        }
        self->writeNext();
      });
    }

    void closeNow() {
      // A close is a write of its own: it waits for the one under way.
      if (writing) {
        closeAfterWrites = true;
        return;
      }
      closeAfterWrites = false;
      ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
    }

    void echo() {
      ws.async_read(buf, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        if (self->ws.got_text() && beast::buffers_to_string(self->buf.data()) == kWsCloseRequest) {
          websocket::close_reason why(static_cast<websocket::close_code>(kWsServerCloseCode), "asked to");
          self->ws.async_close(why, [self](beast::error_code) {});
          return;
        }
        self->ws.text(self->ws.got_text());
        self->ws.async_write(self->buf.data(), [self](beast::error_code wec, size_t) {
          if (wec) return;
          self->buf.consume(self->buf.size());
          self->echo();
        });
      });
    }
  };

  void accept() {
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed: the server is stopping
      {
        std::lock_guard lk(mu);
        ++accepted;
      }
      cv.notify_all();
      if (opts.mode == WsServerMode::NoUpgrade) {
        held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      } else {
        if (opts.mode == WsServerMode::Silent) {
          // A small window, so that the client's writes stall soon.
          beast::error_code ignored;
          sock.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        }
        if (secure) {
          std::make_shared<Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(this, std::move(sock),
                                                                                            tls)
              ->start();
        } else {
          std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(this, std::move(sock))->start();
        }
      }
      accept();
    });
  }

  template <class Pred>
  bool await(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

WebSocketTestServer::WebSocketTestServer(WsServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  s.secure = !s.opts.certPem.empty() && !s.opts.keyPem.empty();
  if (s.secure) {
    s.tls.use_certificate_chain(asio::buffer(s.opts.certPem));
    s.tls.use_private_key(asio::buffer(s.opts.keyPem), asio::ssl::context::pem);
  }
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(where.protocol());
  s.acceptor.bind(where);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.io.run(); });
}

WebSocketTestServer::~WebSocketTestServer() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.io.stop();
  s.thread.join();
}

uint16_t WebSocketTestServer::port() const { return impl_->port; }

std::string WebSocketTestServer::url(std::string_view pathAndQuery) const {
  return std::string(impl_->secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(pathAndQuery);
}

int WebSocketTestServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::vector<WsHandshakeSeen> WebSocketTestServer::handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

bool WebSocketTestServer::awaitConnections(int n, std::chrono::milliseconds limit) const {
  return impl_->await(limit, [&] { return impl_->accepted >= n; });
}

bool WebSocketTestServer::awaitHandshakes(int n, std::chrono::milliseconds limit) const {
  return impl_->await(limit, [&] { return static_cast<int>(impl_->seen.size()) >= n; });
}

int WebSocketTestServer::upgraded() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->links.size());
}

std::vector<WsReceived> WebSocketTestServer::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->messages;
}

bool WebSocketTestServer::awaitReceived(const std::function<bool(const std::vector<WsReceived>&)>& pred,
                                        std::chrono::milliseconds limit) const {
  return impl_->await(limit, [&] { return pred(impl_->messages); });
}

bool WebSocketTestServer::send(int connection, std::string data, bool binary) {
  std::function<void(std::string, bool)> fn;
  {
    std::lock_guard lk(impl_->mu);
    if (connection < 0 || static_cast<size_t>(connection) >= impl_->links.size()) return false;
    const auto& link = impl_->links[static_cast<size_t>(connection)];
    if (link.ended) return false;
    fn = link.send;
  }
  fn(std::move(data), binary);
  return true;
}

bool WebSocketTestServer::closeConnection(int connection) {
  std::function<void()> fn;
  {
    std::lock_guard lk(impl_->mu);
    if (connection < 0 || static_cast<size_t>(connection) >= impl_->links.size()) return false;
    const auto& link = impl_->links[static_cast<size_t>(connection)];
    if (link.ended) return false;
    fn = link.close;
  }
  fn();
  return true;
}

bool WebSocketTestServer::ended(int connection) const {
  std::lock_guard lk(impl_->mu);
  if (connection < 0 || static_cast<size_t>(connection) >= impl_->links.size()) return false;
  return impl_->links[static_cast<size_t>(connection)].ended;
}

bool WebSocketTestServer::awaitEnded(int connection, std::chrono::milliseconds limit) const {
  return impl_->await(limit, [&] {
    return connection >= 0 && static_cast<size_t>(connection) < impl_->links.size() &&
           impl_->links[static_cast<size_t>(connection)].ended;
  });
}

}  // namespace ostrel::testing

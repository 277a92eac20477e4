#include "base/http_server.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/text.hpp"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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
      ServerRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      r.remoteAddress = peer;
      r.remotePort = peerPort;
      ServerResponse out;
      try {
        out = srv->handler(r);
      } catch (const std::exception& e) {
        out = ServerResponse::text(500, std::string("internal error: ") + e.what() + "\n");
      }
      res = {};
      res.version(req.version());
      res.result(static_cast<unsigned>(out.status));
      for (auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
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
  asio::post(impl_->acceptor.get_executor(), [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->io.stop();
  impl_->threads.clear();  // joins
}

}  // namespace ostrel

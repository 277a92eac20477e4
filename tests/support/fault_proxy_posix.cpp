#include "support/fault_proxy.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <map>
#include <set>
#include <thread>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The test starts players while the proxy runs: a socket of ours left open
// in a child would keep the port listening while the proxy is down, and
// keep a connection open that the proxy cut.
template <class Socket>
void keepFromChildren(Socket& s) {
  const int fd = s.native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

const char* faultName(ProxyFault f) {
  switch (f) {
    case ProxyFault::None: return "none";
    case ProxyFault::ServerError: return "5xx";
    case ProxyFault::Reset: return "reset";
    case ProxyFault::Slow: return "slow";
    case ProxyFault::Truncate: return "truncated";
    case ProxyFault::Unauthorized: return "401";
  }
  return "?";
}

std::vector<ProxyRoute> playerRoutes() {
  return {
      {"playlist", {"/player/playlist", "/player/layouts/", "/player/media/", "/media-files/", "/player/playback"}},
      {"heartbeat", {"/api/device/heartbeat"}},
      {"health", {"/player/health"}},
      {"commands", {"/player/commands"}},
      {"update", {"/player/update/", "/builds/"}},
      {"vision", {"/player/cameras", "/player/vision/", "/player/camera-snapshot"}},
      {"override", {"/player/ai-triggers/"}},
      {"remote", {"/player/remote-support/", "/ws/remote/"}},
      {"previews", {"/ws/producer"}},
      {"pairing", {"/api/pair/", "/player/token/"}},
  };
}

struct FaultProxy::Impl {
  int upstreamPort = 0;
  std::vector<ProxyRoute> routes;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool down = false;
  bool listening = false;
  std::chrono::milliseconds slowDelay{3000};
  std::map<std::string, ProxyFault> faults;
  ProxyFault allFault = ProxyFault::None;
  int serverErrorTurn = 0;
  uint64_t nextSeq = 1;
  std::vector<ProxiedRequest> seen;
  std::set<tcp::socket*> liveSockets;

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  std::thread acceptThread;

  // Keeps a socket in the list that going down cuts, for as long as it is
  // open: declared after the socket, it leaves the list before the socket
  // closes, so a descriptor number is never cut after it was reused.
  class Registered {
  public:
    Registered(Impl& impl, tcp::socket& s) : impl_(impl), s_(&s) {
      std::lock_guard lk(impl_.mu);
      impl_.liveSockets.insert(s_);
      if (impl_.down || impl_.stopping) ::shutdown(s_->native_handle(), SHUT_RDWR);
    }
    ~Registered() {
      std::lock_guard lk(impl_.mu);
      impl_.liveSockets.erase(s_);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

  private:
    Impl& impl_;
    tcp::socket* s_;
  };

  // Sockets leave the list before they close (see Registered).
  void cutAll() {
    for (tcp::socket* s : liveSockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }

  bool openAcceptor(unsigned short want) {
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return false;
    keepFromChildren(acceptor);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind({asio::ip::make_address("127.0.0.1"), want}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return false;
    }
    return true;
  }

  void poke() {
    boost::system::error_code ec;
    asio::io_context pokeIo;
    tcp::socket s(pokeIo);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  }

  void reapConnections() {
    std::vector<Connection> keep;
    for (auto& c : connections) {
      if (c.done->load()) c.thread.join();
      else keep.push_back(std::move(c));
    }
    connections.swap(keep);
  }

  void acceptLoop() {
    for (;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !down; });
        if (stopping) return;
        if (!listening) {
          // The port was free a moment ago, when it was ours; a connection
          // in its last state may hold it for a moment.
          while (!stopping && !down && !openAcceptor(static_cast<unsigned short>(port)))
            cv.wait_for(lk, std::chrono::milliseconds(50));
          if (stopping) return;
          if (down) continue;
          listening = true;
          cv.notify_all();
        }
      }
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::unique_lock lk(mu);
      if (stopping) return;
      if (down) {
        sock->close(ec);
        acceptor.close(ec);
        listening = false;
        cv.notify_all();
        continue;
      }
      if (ec) continue;
      keepFromChildren(*sock);
      reapConnections();
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back({std::thread([this, sock, done] {
                               serve(*sock);
                               done->store(true);
                             }),
                             done});
    }
  }

  std::string loopOf(std::string_view path) const {
    for (const auto& r : routes)
      for (const auto& p : r.prefixes)
        if (path.substr(0, p.size()) == p) return r.loop;
    return "other";
  }

  ProxyFault faultFor(const std::string& loop) {
    auto it = faults.find(loop);
    if (it != faults.end() && it->second != ProxyFault::None) return it->second;
    return allFault;
  }

  uint64_t record(ProxiedRequest r) {
    std::lock_guard lk(mu);
    r.seq = nextSeq++;
    seen.push_back(r);
    return r.seq;
  }
  void finish(uint64_t seq, int status, bool ok) {
    std::lock_guard lk(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->seq != seq) continue;
      it->status = status;
      it->ok = ok;
      it->finished = true;
      return;
    }
  }

  // Waits for the slow delay; false when the proxy stops or goes down meanwhile.
  bool holdBack() {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, slowDelay, [&] { return stopping || down; });
  }

  static std::string headOf(const http::response<http::string_body>& res, size_t contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\r\n";
    for (const auto& f : res) {
      const auto name = f.name();
      if (name == http::field::content_length || name == http::field::transfer_encoding ||
          name == http::field::connection)
        continue;
      head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    head += "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
    return head;
  }

  static bool sendRaw(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  void resetNow(tcp::socket& s) {
    {
      std::lock_guard lk(mu);
      liveSockets.erase(&s);
    }
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }

  // Answers the request without the service; false: the connection ends.
  bool answerLocally(tcp::socket& client, uint64_t seq, ProxyFault fault) {
    int status = 401;
    if (fault == ProxyFault::ServerError) {
      std::lock_guard lk(mu);
      static const int kStatuses[] = {500, 502, 503};
      status = kStatuses[serverErrorTurn++ % 3];
    }
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = status == 401 ? R"({"error":"unauthorized"})" : R"({"error":"service unavailable"})";
    res.prepare_payload();
    res.keep_alive(false);
    boost::system::error_code ec;
    http::write(client, res, ec);
    finish(seq, ec ? 0 : status, false);
    return false;
  }

  // Bytes from one socket to the other until either side ends.
  static void pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (!sendRaw(to, std::string_view(buf.data(), n))) break;
    }
    ::shutdown(from.native_handle(), SHUT_RDWR);
    ::shutdown(to.native_handle(), SHUT_RDWR);
  }

  // Passes an upgrade on; the connection then carries the socket's bytes
  // both ways until either side ends.
  void upgrade(tcp::socket& client, beast::flat_buffer& clientBuf, http::request<http::string_body>& req,
               tcp::socket& up, uint64_t seq, ProxyFault fault) {
    boost::system::error_code ec;
    http::write(up, req, ec);
    if (ec) {
      finish(seq, 0, false);
      return;
    }
    beast::flat_buffer upBuf;
    http::response_parser<http::string_body> p;
    http::read(up, upBuf, p, ec);
    if (ec) {
      finish(seq, 0, false);
      return;
    }
    auto res = p.release();
    if (fault == ProxyFault::Slow && !holdBack()) {
      finish(seq, 0, false);
      return;
    }
    if (!sendRaw(client, headText(res))) {
      finish(seq, 0, false);
      return;
    }
    const bool upgraded = res.result() == http::status::switching_protocols;
    if (!upgraded) {
      sendRaw(client, res.body());
      finish(seq, res.result_int(), false);
      return;
    }
    if (fault == ProxyFault::Reset || fault == ProxyFault::Truncate) {
      // The socket is cut as soon as it is open.
      finish(seq, 101, false);
      if (fault == ProxyFault::Reset) resetNow(client);
      return;
    }
    finish(seq, 101, true);
    // What either side sent beyond the heads goes first.
    if (upBuf.size() > 0 && !sendRaw(client, beast::buffers_to_string(upBuf.data()))) return;
    if (clientBuf.size() > 0 && !sendRaw(up, beast::buffers_to_string(clientBuf.data()))) return;
    std::thread toService([&] { pump(client, up); });
    pump(up, client);
    toService.join();
  }

  // The head of a reply as the service sent it (an upgrade's answer).
  static std::string headText(const http::response<http::string_body>& res) {
    std::string head = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\r\n";
    for (const auto& f : res) head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    return head + "\r\n";
  }

  void serve(tcp::socket& client) {
    Registered clientListed(*this, client);
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u * 1024 * 1024);
      http::read_header(client, buf, parser, ec);
      if (ec) return;
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        if (!sendRaw(client, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      if (!parser.is_done()) http::read(client, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      req.erase(http::field::expect);
      const bool keepAlive = req.keep_alive();
      const std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      const std::string loop = loopOf(path);
      ProxyFault fault;
      {
        std::lock_guard lk(mu);
        fault = faultFor(loop);
      }
      const uint64_t seq = record(ProxiedRequest{.loop = loop,
                                                 .method = std::string(req.method_string()),
                                                 .path = path,
                                                 .fault = fault,
                                                 .at = std::chrono::steady_clock::now()});
      if (fault == ProxyFault::ServerError || fault == ProxyFault::Unauthorized) {
        answerLocally(client, seq, fault);
        return;
      }

      tcp::socket up(io);
      up.open(tcp::v4(), ec);
      if (!ec) keepFromChildren(up);
      if (!ec) up.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(upstreamPort)}, ec);
      if (ec) {
        // The service itself is away: the player sees a gateway error.
        http::response<http::string_body> res{http::status::bad_gateway, 11};
        res.body() = R"({"error":"service unreachable"})";
        res.prepare_payload();
        res.keep_alive(false);
        http::write(client, res, ec);
        finish(seq, 502, false);
        return;
      }
      Registered upListed(*this, up);
      if (beast::websocket::is_upgrade(req)) {
        upgrade(client, buf, req, up, seq, fault);
        return;
      }
      req.keep_alive(false);
      http::write(up, req, ec);
      if (ec) {
        finish(seq, 0, false);
        return;
      }
      beast::flat_buffer upBuf;
      http::response_parser<http::string_body> rp;
      rp.body_limit(boost::none);
      if (req.method() == http::verb::head) rp.skip(true);
      http::read(up, upBuf, rp, ec);
      if (ec) {
        finish(seq, 0, false);
        return;
      }
      auto res = rp.release();
      const int status = res.result_int();
      const bool good = status >= 200 && status < 300;
      switch (fault) {
        case ProxyFault::Reset: {
          const std::string& body = res.body();
          sendRaw(client, headOf(res, body.size()) + body.substr(0, body.size() / 2));
          resetNow(client);
          finish(seq, status, false);
          return;
        }
        case ProxyFault::Truncate: {
          const std::string& body = res.body();
          sendRaw(client, headOf(res, body.size() + 64) + body.substr(0, body.size() / 2));
          client.shutdown(tcp::socket::shutdown_send, ec);
          finish(seq, status, false);
          return;
        }
        case ProxyFault::Slow:
          if (!holdBack()) {
            finish(seq, 0, false);
            return;
          }
          break;
        default: break;
      }
      res.keep_alive(keepAlive);
      http::write(client, res, ec);
      finish(seq, ec ? 0 : status, !ec && good);
      if (ec || !keepAlive) return;
    }
  }
};

FaultProxy::FaultProxy(int upstreamPort, std::vector<ProxyRoute> routes, int port) : impl_(std::make_unique<Impl>()) {
  impl_->upstreamPort = upstreamPort;
  impl_->routes = std::move(routes);
  if (!impl_->openAcceptor(static_cast<unsigned short>(port))) throw std::runtime_error("fault proxy: cannot listen");
  impl_->port = port_ = impl_->acceptor.local_endpoint().port();
  impl_->listening = true;
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  bool wasListening;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    wasListening = impl_->listening;
    impl_->cutAll();
    impl_->cv.notify_all();
  }
  if (wasListening) impl_->poke();
  impl_->acceptThread.join();
  std::vector<Impl::Connection> connections;
  {
    std::lock_guard lk(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

void FaultProxy::setFault(const std::string& loop, ProxyFault fault) {
  std::lock_guard lk(impl_->mu);
  if (loop == "*") {
    impl_->faults.clear();
    impl_->allFault = fault;
  } else {
    impl_->faults[loop] = fault;
  }
}

void FaultProxy::clearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->allFault = ProxyFault::None;
  impl_->cv.notify_all();
}

void FaultProxy::setDown(bool down) {
  bool wake = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->down == down) return;
    impl_->down = down;
    if (down) {
      impl_->cutAll();
      wake = impl_->listening;
    }
    impl_->cv.notify_all();
  }
  if (!wake) return;
  // The blocking accept ends with a connection of our own; the acceptor is
  // then closed and new connections are refused.
  impl_->poke();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->listening || impl_->stopping || !impl_->down; });
}

bool FaultProxy::down() const {
  std::lock_guard lk(impl_->mu);
  return impl_->down;
}

void FaultProxy::setSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->slowDelay = delay;
}

uint64_t FaultProxy::mark() const {
  std::lock_guard lk(impl_->mu);
  return impl_->nextSeq;
}

std::vector<ProxiedRequest> FaultProxy::requests(uint64_t from) const {
  std::lock_guard lk(impl_->mu);
  std::vector<ProxiedRequest> out;
  for (const auto& r : impl_->seen)
    if (r.seq >= from) out.push_back(r);
  return out;
}

std::vector<ProxiedRequest> FaultProxy::requestsOf(const std::string& loop, uint64_t from) const {
  std::vector<ProxiedRequest> out;
  for (auto& r : requests(from))
    if (r.loop == loop) out.push_back(std::move(r));
  return out;
}

}  // namespace ostrel::testing

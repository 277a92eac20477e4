#pragma once
// A loopback HTTP server that answers every request with whatever its
// handler writes on the raw socket: a trickle, a body cut short or beyond its
// announced length, an endless body, a redirect. Each connection runs on its
// own thread until the handler returns or the server stops.
#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace ostrel::testing {

class RawServer {
public:
  using Socket = boost::asio::ip::tcp::socket;
  // head: the request line and headers as received.
  using Handler = std::function<void(Socket&, const std::string& head, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // For handlers that do not look at the request.
  template <class F>
    requires std::is_invocable_v<F, Socket&, const std::atomic<bool>&>
  explicit RawServer(F f)
      : RawServer(Handler([f = std::move(f)](Socket& s, const std::string&, const std::atomic<bool>& stopping) {
          f(s, stopping);
        })) {}
  ~RawServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // A connection to itself wakes the blocking accept.
    Socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    acceptThread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lk(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }
  // The request lines seen so far ("GET /a HTTP/1.1"), in order.
  std::vector<std::string> requestLines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  static bool sendAll(Socket& s, std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

private:
  void acceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard lk(mu_);
      connections_.emplace_back([this, sock] {
        boost::asio::streambuf buf;
        boost::system::error_code rec;
        size_t n = boost::asio::read_until(*sock, buf, "\r\n\r\n", rec);
        if (rec) return;
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
        {
          std::lock_guard lk2(mu_);
          lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        ++requests_;
        handler_(*sock, head, stopping_);
        sock->shutdown(Socket::shutdown_both, rec);
      });
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread acceptThread_;
  std::vector<std::thread> connections_;
};

}  // namespace ostrel::testing

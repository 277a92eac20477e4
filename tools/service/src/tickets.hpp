#pragma once
// One-time tickets for the operator WebSockets. A browser cannot set a header
// on a WebSocket, so the admin page asks an admin route (which checks the
// admin key) for a ticket and puts the ticket, not the key, in the socket's
// address. A ticket opens one socket within a minute of being issued.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/timefmt.hpp"

namespace ostrel::service {

class OperatorTickets {
public:
  static constexpr std::chrono::seconds kLifetime{60};
  // Outstanding tickets beyond this drop the oldest: a client asking in a
  // loop cannot make the service hold an unbounded number.
  static constexpr size_t kMaxOutstanding = 1000;

  // A new ticket; none when the random source failed.
  std::optional<std::string> issue(TimePoint now);
  // Whether ticket was issued, is unused and unexpired; it is used up either
  // way.
  bool redeem(const std::string& ticket, TimePoint now);

private:
  std::mutex mu_;
  // By the SHA-256 of the ticket: what the map's lookup compares is not the
  // secret itself. The value is the ticket's expiry.
  std::map<std::string, TimePoint> tickets_;
};

}  // namespace ostrel::service

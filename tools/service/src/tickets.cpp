#include "tickets.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "util.hpp"

namespace ostrel::service {

std::optional<std::string> OperatorTickets::issue(TimePoint now) {
  auto ticket = ostrel::randomHex(24);
  if (!ticket) return std::nullopt;
  std::lock_guard lk(mu_);
  std::erase_if(tickets_, [&](const auto& t) { return now >= t.second; });
  while (tickets_.size() >= kMaxOutstanding) {
    auto oldest = std::min_element(tickets_.begin(), tickets_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    tickets_.erase(oldest);
  }
  tickets_[sha256Hex(*ticket)] = now + kLifetime;
  return ticket;
}

bool OperatorTickets::redeem(const std::string& ticket, TimePoint now) {
  if (ticket.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = tickets_.find(sha256Hex(ticket));
  if (it == tickets_.end()) return false;
  const bool valid = now < it->second;
  tickets_.erase(it);
  return valid;
}

}  // namespace ostrel::service

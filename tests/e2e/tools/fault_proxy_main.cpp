// The test proxy as a program of its own, for benchmark scripts that run the
// player behind it for a long time. It prints "port N" once it listens, then
// takes one command per line on standard input:
//   fault LOOP KIND   KIND: none, 5xx, reset, slow, truncated, 401 (LOOP "*": all)
//   clear             every loop passes again
//   down | up         the service goes away (connections refused) or returns
//   slow MS           the delay of slow replies
//   requests FROM     one line per request since number FROM, as JSON, then "end"
//   mark              "mark N": the number of the next request
//   quit
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "support/fault_proxy.hpp"

using namespace ostrel;
using namespace ostrel::testing;

namespace {

bool parseFault(const std::string& name, ProxyFault& out) {
  for (ProxyFault f : {ProxyFault::None, ProxyFault::ServerError, ProxyFault::Reset, ProxyFault::Slow,
                       ProxyFault::Truncate, ProxyFault::Unauthorized}) {
    if (name == faultName(f)) {
      out = f;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ostrel-fault-proxy SERVICE_PORT\n";
    return 2;
  }
  FaultProxy proxy(std::stoi(argv[1]));
  std::cout << "port " << proxy.port() << std::endl;
  std::string cmd;
  while (std::cin >> cmd) {
    if (cmd == "quit") break;
    if (cmd == "fault") {
      std::string loop, kind;
      std::cin >> loop >> kind;
      ProxyFault f;
      if (!parseFault(kind, f)) {
        std::cout << "error unknown fault " << kind << std::endl;
        continue;
      }
      proxy.setFault(loop, f);
    } else if (cmd == "clear") {
      proxy.clearFaults();
    } else if (cmd == "down") {
      proxy.setDown(true);
    } else if (cmd == "up") {
      proxy.setDown(false);
    } else if (cmd == "slow") {
      long ms = 0;
      std::cin >> ms;
      proxy.setSlowDelay(std::chrono::milliseconds(ms));
    } else if (cmd == "mark") {
      std::cout << "mark " << proxy.mark() << std::endl;
      continue;
    } else if (cmd == "requests") {
      uint64_t from = 0;
      std::cin >> from;
      const auto start = std::chrono::steady_clock::now();
      for (const auto& r : proxy.requests(from)) {
        Json j{{"seq", r.seq},       {"loop", r.loop},          {"method", r.method},
               {"path", r.path},     {"fault", faultName(r.fault)}, {"status", r.status},
               {"ok", r.ok},         {"finished", r.finished},
               {"ageMs", std::chrono::duration_cast<std::chrono::milliseconds>(start - r.at).count()}};
        std::cout << j.dump() << '\n';
      }
      std::cout << "end" << std::endl;
      continue;
    } else {
      std::cout << "error unknown command " << cmd << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}

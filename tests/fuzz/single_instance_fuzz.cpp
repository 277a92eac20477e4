// Requests to the single-instance guard's loopback port, from raw bytes
// through the server's request parser to the guard's answer.
// fuzz-links: app
#include <string>

#include "app/single_instance.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

namespace {

using namespace ostrel;

// The key with which one seed of the corpus carries a valid proof.
constexpr const char* kInstanceKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

// "/show" brings the player back only with a valid proof, and its answer
// proves the player in turn.
OSTREL_FUZZ_TARGET(single_instance_request) {
  auto req = parseServerRequest(fuzz::text(data, size));
  if (!req) return;
  int shown = 0;
  const ServerResponse answer = answerShowRequest(kInstanceKey, *req, [&] { ++shown; });
  const std::string nonce = req->queryValue("nonce");
  if (shown > 0) {
    OSTREL_FUZZ_CHECK(answer.status == 204, std::to_string(answer.status));
    OSTREL_FUZZ_CHECK(req->header(kInstanceProofHeader) == instanceProof(kInstanceKey, "show", nonce), req->target);
    bool proved = false;
    for (const auto& [k, v] : answer.headers)
      proved = proved || (equalsFold(k, kInstanceProofHeader) && v == instanceProof(kInstanceKey, "shown", nonce));
    OSTREL_FUZZ_CHECK(proved, "the answer carries no proof");
  } else {
    OSTREL_FUZZ_CHECK(answer.status == 403 || answer.status == 404, std::to_string(answer.status));
  }
  // Without the key nothing is ever shown.
  int shownWithoutKey = 0;
  (void)answerShowRequest("", *req, [&] { ++shownWithoutKey; });
  OSTREL_FUZZ_CHECK(shownWithoutKey == 0, req->target);
}

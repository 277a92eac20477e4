// Pictures and messages from outside the player: a camera's JPEG (its header
// read for the size, decoded and shrunk), ffmpeg's Motion JPEG stream cut
// into pictures for a remote session, and the operator's input messages.
// fuzz-links: vision remote
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "remote/byte_reader.hpp"
#include "remote/input.hpp"
#include "remote/jpeg_stream.hpp"
#include "remote/keys.hpp"
#include "remote/pointer.hpp"
#include "vision/jpeg_shrink.hpp"

namespace {

using namespace ostrel;

// The input in pieces of the sizes a pipe might hand over.
struct ChunkedSource final : remote::ByteSource {
  std::string_view bytes;
  size_t chunk;
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (bytes.empty()) return fail(remote::endOfStreamError());
    const size_t n = std::min({buf.size(), bytes.size(), chunk});
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    return n;
  }
};

// Plays each input the way the session's sinks do, on both systems' terms,
// and checks what would reach the desktop.
struct CheckingSink final : remote::RemoteInputSink {
  Result<void> pointer(const remote::RemoteInput& in) override {
    const remote::Desktop desk{-1920, 0, 3840, 1080, 1920, 1080};
    auto at = remote::pointerTarget(in.x, in.y, desk);
    if (at) {
      OSTREL_FUZZ_CHECK(at->x >= desk.left && at->x < desk.left + desk.width, std::to_string(at->x));
      OSTREL_FUZZ_CHECK(at->y >= desk.top && at->y < desk.top + desk.height, std::to_string(at->y));
    }
    auto flags = remote::mouseButtonFlags(in.action, in.button);
    return at ? (flags ? Result<void>() : Result<void>(fail(flags.error()))) : Result<void>(fail(at.error()));
  }
  Result<void> wheel(const remote::RemoteInput& in) override {
    const int amount = remote::wheelAmount(in.deltaY);
    OSTREL_FUZZ_CHECK(amount >= -remote::kMaxWheelAmount && amount <= remote::kMaxWheelAmount,
                      std::to_string(amount));
    const auto clicks = remote::wheelClicks(amount);
    OSTREL_FUZZ_CHECK((amount == 0) == (clicks.count == 0), std::to_string(amount));
    OSTREL_FUZZ_CHECK(clicks.count == 0 || clicks.button == 4 || clicks.button == 5, std::to_string(clicks.button));
    return {};
  }
  Result<void> key(const remote::RemoteInput& in) override {
    (void)remote::xKeysym(remote::virtualKey(in.code, in.key));
    return {};
  }
};

void stringsOf(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  else if (j.is_object() || j.is_array())
    for (const auto& e : j) stringsOf(e, out);
}

}  // namespace

OSTREL_FUZZ_TARGET(vision_jpeg) {
  const std::string_view jpeg = fuzz::text(data, size);
  const auto header = vision::jpegSize(jpeg);
  if (!header) return;
  OSTREL_FUZZ_CHECK(header->first > 0 && header->second > 0, "a size of nothing");
  // Large claimed sizes are the decoder's bound to refuse, which the unit
  // tests cover; decoding them here would only slow the fuzzer down.
  if (static_cast<uint64_t>(header->first) * static_cast<uint64_t>(header->second) > 4'000'000) return;
  if (auto img = vision::decodeJpeg(jpeg)) {
    OSTREL_FUZZ_CHECK(img->width == header->first && img->height == header->second, "decoded size");
    OSTREL_FUZZ_CHECK(img->rgba.size() == static_cast<size_t>(img->width) * img->height * 4, "pixels");
  }
  const std::string shrunk = vision::shrinkJpegIfNeeded(jpeg);
  if (shrunk != jpeg) {
    const auto after = vision::jpegSize(shrunk);
    OSTREL_FUZZ_CHECK(after && after->first <= vision::kShrinkWidth, "a shrunk picture is still too wide");
  }
}

// The first byte chooses the size of the pieces the stream arrives in.
OSTREL_FUZZ_TARGET(remote_jpeg_stream) {
  if (size < 1) return;
  ChunkedSource source;
  source.bytes = fuzz::text(data + 1, size - 1);
  source.chunk = 1 + data[0] % 64;
  remote::BufferedByteReader reader(source, 1 + data[0] % 7 * 19);
  size_t total = 0;
  for (;;) {
    auto picture = remote::readRemoteJPEG(reader);
    if (!picture) break;
    const std::string& p = *picture;
    OSTREL_FUZZ_CHECK(p.size() >= 4 && p.size() <= remote::kMaxRemoteFrame, std::to_string(p.size()));
    OSTREL_FUZZ_CHECK(static_cast<uint8_t>(p[0]) == 0xFF && static_cast<uint8_t>(p[1]) == 0xD8, "start marker");
    OSTREL_FUZZ_CHECK(static_cast<uint8_t>(p[p.size() - 2]) == 0xFF && static_cast<uint8_t>(p.back()) == 0xD9,
                      "end marker");
    total += p.size();
    OSTREL_FUZZ_CHECK(total <= size - 1, "more picture bytes than the stream held");
  }
}

OSTREL_FUZZ_TARGET(remote_input) {
  const std::string_view text = fuzz::text(data, size);
  auto in = remote::parseRemoteInput(text);
  if (!in) {
    // What the operator typed never shows in an error.
    auto j = parseFirstJson(text);
    if (!j) return;
    std::vector<std::string> strings;
    stringsOf(*j, strings);
    const std::string message = in.error().message();
    for (const auto& s : strings)
      if (s.size() >= 6) OSTREL_FUZZ_CHECK(message.find(s) == std::string::npos, message);
    return;
  }
  CheckingSink sink;
  (void)remote::dispatchRemoteInput(*in, sink);
}

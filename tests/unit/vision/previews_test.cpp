#include "vision/previews.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "support/background.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"
#include "support/websocket_server.hpp"

namespace ostrel::vision {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finishes;
using testing::inBackground;
using testing::PrintedLines;
using testing::WebSocketTestServer;
using testing::WsReceived;
using testing::WsServerMode;

// A picture as a detector gives it: a JPEG start, then bytes of its own.
std::string picture(const std::string& what) { return std::string("\xFF\xD8", 2) + what + std::string("\xFF\xD9", 2); }

// The preview frame of a camera: the id's length in two bytes, the id, the
// picture.
std::string frameOf(const std::string& id, const std::string& jpeg) {
  return std::string{static_cast<char>(id.size() >> 8), static_cast<char>(id.size() & 0xFF)} + id + jpeg;
}

std::string watch(const std::string& id) { return R"({"type":"watch","cameraId":")" + id + R"("})"; }
std::string unwatch(const std::string& id) { return R"({"type":"unwatch","cameraId":")" + id + R"("})"; }

struct Fetch {
  std::string cameraId;
  std::string path;
  Duration timeout{};
  Duration at{};  // on the clock, from the rig's start
};

struct Upload {
  std::string token, cameraId, jpeg;
};

// The preview producer and the poster task against a scripted relay, with
// detectors played by a table of pictures, on a manual clock.
struct PreviewRig {
  ManualClock clock;
  const SteadyTime start = clock.steadyNow();
  WebSocketTestServer relay{{.mode = WsServerMode::Scripted}};
  VisionCameras cameras;
  PrintedLines said;
  std::mutex mu;
  std::optional<std::string> token = std::string("tok-1");
  std::string apiBase = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";
  // Each camera's picture, or the error its detector gives; a camera not
  // listed has no detector.
  std::map<std::string, Result<std::string>> pictures;
  std::map<std::string, Error> uploadErrors;
  std::vector<Fetch> fetches;
  std::vector<Upload> uploads;

  CameraPreviews previews{PreviewDeps{
      .clock = clock,
      .usableToken =
          [this] {
            std::lock_guard lk(mu);
            return token;
          },
      .apiBaseUrl =
          [this] {
            std::lock_guard lk(mu);
            return apiBase;
          },
      .cameras = cameras,
      .detectorFetch =
          [this](const Context&, const std::string& id, std::string_view path, Duration timeout) -> Result<std::string> {
        std::lock_guard lk(mu);
        fetches.push_back({id, std::string(path), timeout, clock.steadyNow() - start});
        auto it = pictures.find(id);
        if (it == pictures.end()) return fail("open detector-" + id + ".port: no such file");
        return it->second;
      },
      .uploadCameraJpeg =
          [this](const std::string& tok, const std::string& id, std::string_view jpeg) -> Result<void> {
        std::lock_guard lk(mu);
        uploads.push_back({tok, id, std::string(jpeg)});
        if (auto it = uploadErrors.find(id); it != uploadErrors.end()) return fail(it->second);
        return {};
      },
      .say = said.sink(),
  }};

  const Context ctx = Context::background(clock);
  std::future<void> running;

  ~PreviewRig() { stop(); }

  void startProducer() {
    running = inBackground([this] { previews.previewProducerLoop(ctx); });
  }
  void startPosters() {
    running = inBackground([this] { previews.posterLoop(ctx); });
  }
  // Ends the loop and waits for it.
  bool stop() {
    ctx.cancel();
    return !running.valid() || finishes(running);
  }

  void setToken(std::optional<std::string> t) {
    std::lock_guard lk(mu);
    token = std::move(t);
  }
  void setPicture(const std::string& id, Result<std::string> p) {
    std::lock_guard lk(mu);
    pictures.insert_or_assign(id, std::move(p));
  }
  size_t fetchCount(const std::string& id) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(fetches.begin(), fetches.end(), [&](const Fetch& f) { return f.cameraId == id; }));
  }
  std::vector<Fetch> allFetches() {
    std::lock_guard lk(mu);
    return fetches;
  }
  std::vector<Upload> allUploads() {
    std::lock_guard lk(mu);
    return uploads;
  }

  // The messages of one connection: its text ones (registrations), and its
  // binary ones that carry a frame of this camera.
  std::vector<std::string> texts(int conn) const {
    std::vector<std::string> out;
    for (const WsReceived& m : relay.received())
      if (m.connection == conn && !m.binary) out.push_back(m.data);
    return out;
  }
  std::vector<std::string> frames(int conn, const std::string& id) const {
    std::vector<std::string> out;
    const std::string head = frameOf(id, "");
    for (const WsReceived& m : relay.received())
      if (m.connection == conn && m.binary && m.data.starts_with(head)) out.push_back(m.data);
    return out;
  }
  bool awaitTexts(int conn, size_t n) const {
    return relay.awaitReceived([&](const std::vector<WsReceived>& all) {
      return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const WsReceived& m) {
               return m.connection == conn && !m.binary;
             })) >= n;
    });
  }
  bool awaitFrames(int conn, const std::string& id, size_t n) const {
    return eventually([&] { return frames(conn, id).size() >= n; });
  }

  // Waits until exactly one wait is blocked on the clock, for d: the loop
  // is between two steps and nothing else runs.
  bool awaitOnlyWait(Duration d) {
    return eventually([&] {
      auto pending = clock.awaitPendingWait(10ms);
      return clock.sleepers() == 1 && pending == d;
    });
  }
  // One frame period, once the registration task and n streams sleep.
  bool tick(size_t streams) {
    if (!eventually([&] { return clock.sleepers() == 1 + streams; })) return false;
    clock.advance(kPreviewFramePeriod);
    return true;
  }
};

constexpr const char* kRegisterDoorHall = R"({"type":"register","cameras":["door","hall"]})";

TEST(PreviewProducer, ConnectsWithTheEscapedTokenAndRegistersTheCamerasOfTheMomentEvery20s) {
  PreviewRig rig;
  rig.setToken("tok en/+&=?");
  rig.cameras.set({"door", "hall"});
  rig.startProducer();

  ASSERT_TRUE(rig.relay.awaitHandshakes(1));
  const auto seen = rig.relay.handshakes();
  EXPECT_EQ(seen[0].target, "/ws/producer?token=tok+en%2F%2B%26%3D%3F");
  EXPECT_TRUE(seen[0].offered.empty());
  ASSERT_TRUE(rig.awaitTexts(0, 1));
  EXPECT_EQ(rig.texts(0)[0], kRegisterDoorHall);

  // The next registration is 20 s away and says what the vision task
  // published meanwhile; an empty set is an empty array.
  ASSERT_TRUE(rig.awaitOnlyWait(20s));
  rig.cameras.set({"door", "yard"});
  rig.clock.advance(20s);
  ASSERT_TRUE(rig.awaitTexts(0, 2));
  EXPECT_EQ(rig.texts(0)[1], R"({"type":"register","cameras":["door","yard"]})");
  ASSERT_TRUE(rig.awaitOnlyWait(20s));
  rig.cameras.clear();
  rig.clock.advance(20s);
  ASSERT_TRUE(rig.awaitTexts(0, 3));
  EXPECT_EQ(rig.texts(0)[2], R"({"type":"register","cameras":[]})");

  EXPECT_EQ(rig.relay.upgraded(), 1);
  EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
  ASSERT_TRUE(rig.stop());
  EXPECT_TRUE(rig.relay.awaitEnded(0));
}

TEST(PreviewProducer, TwoWatchesStartOneStreamAndUnwatchStopsIt) {
  PreviewRig rig;
  rig.cameras.set({"door", "hall"});
  rig.setPicture("door", picture("door-1"));
  rig.setPicture("hall", picture("hall-1"));
  rig.startProducer();
  ASSERT_TRUE(rig.awaitTexts(0, 1));

  rig.relay.send(0, watch("door"));
  rig.relay.send(0, watch("door"));
  // Not watched: nothing to stop.
  rig.relay.send(0, unwatch("yard"));
  rig.relay.send(0, watch("hall"));

  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(rig.tick(2)) << "sleepers " << rig.clock.sleepers();
    ASSERT_TRUE(rig.awaitFrames(0, "door", k));
    ASSERT_TRUE(rig.awaitFrames(0, "hall", k));
  }
  ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 3; }));
  EXPECT_EQ(rig.fetchCount("door"), 3u);
  EXPECT_EQ(rig.fetchCount("hall"), 3u);
  EXPECT_EQ(rig.frames(0, "door").size(), 3u);
  EXPECT_EQ(rig.frames(0, "door")[0], frameOf("door", picture("door-1")));
  EXPECT_EQ(rig.frames(0, "hall")[0], frameOf("hall", picture("hall-1")));
  for (const Fetch& f : rig.allFetches()) {
    EXPECT_EQ(f.path, "/preview");
    EXPECT_EQ(f.timeout, 2s);
  }

  rig.relay.send(0, unwatch("door"));
  // The door's stream ends: the registration task and the hall's remain.
  ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));
  ASSERT_TRUE(rig.tick(1));
  ASSERT_TRUE(rig.awaitFrames(0, "hall", 4));
  ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));
  EXPECT_EQ(rig.fetchCount("door"), 3u);
  EXPECT_EQ(rig.frames(0, "door").size(), 3u);
  EXPECT_EQ(rig.relay.upgraded(), 1);
}

TEST(PreviewProducer, PicturesThatFailOrAreEmptyAreSkippedAndTheStreamKeepsTrying) {
  PreviewRig rig;
  rig.cameras.set({"door"});
  rig.setPicture("door", picture("door"));
  rig.setPicture("hall", fail("detector /preview status 503"));
  rig.setPicture("yard", std::string());
  rig.startProducer();
  ASSERT_TRUE(rig.awaitTexts(0, 1));
  // A camera without a detector may be watched too: it simply has nothing.
  for (const char* id : {"door", "hall", "yard", "gate"}) rig.relay.send(0, watch(id));

  for (size_t k = 1; k <= 2; ++k) {
    ASSERT_TRUE(rig.tick(4));
    ASSERT_TRUE(rig.awaitFrames(0, "door", k));
    ASSERT_TRUE(eventually([&] { return rig.fetchCount("hall") == k && rig.fetchCount("yard") == k && rig.fetchCount("gate") == k; }));
  }
  EXPECT_TRUE(rig.frames(0, "hall").empty());
  EXPECT_TRUE(rig.frames(0, "yard").empty());
  EXPECT_TRUE(rig.frames(0, "gate").empty());

  // The hall's detector comes back: its next tick sends.
  rig.setPicture("hall", picture("hall"));
  ASSERT_TRUE(rig.tick(4));
  ASSERT_TRUE(rig.awaitFrames(0, "hall", 1));
  EXPECT_EQ(rig.frames(0, "hall")[0], frameOf("hall", picture("hall")));
  EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
}

TEST(PreviewProducer, AReconnectStreamsNothingUntilTheRelayWatchesAgain) {
  PreviewRig rig;
  rig.cameras.set({"door"});
  rig.setPicture("door", picture("door"));
  rig.startProducer();
  ASSERT_TRUE(rig.awaitTexts(0, 1));
  rig.relay.send(0, watch("door"));
  ASSERT_TRUE(rig.tick(1));
  ASSERT_TRUE(rig.awaitFrames(0, "door", 1));

  // The relay ends the connection: the producer waits 5 s, then connects
  // again and registers.
  ASSERT_TRUE(rig.relay.closeConnection(0));
  ASSERT_TRUE(rig.relay.awaitEnded(0));
  ASSERT_TRUE(rig.awaitOnlyWait(5s));
  rig.clock.advance(5s);
  ASSERT_TRUE(rig.awaitTexts(1, 1));
  EXPECT_EQ(rig.texts(1)[0], R"({"type":"register","cameras":["door"]})");

  // Only the registration task waits: no stream came back by itself.
  ASSERT_TRUE(rig.awaitOnlyWait(20s));
  EXPECT_EQ(rig.fetchCount("door"), 1u);

  rig.relay.send(1, watch("door"));
  ASSERT_TRUE(rig.tick(1));
  ASSERT_TRUE(rig.awaitFrames(1, "door", 1));
  EXPECT_EQ(rig.fetchCount("door"), 2u);
  EXPECT_EQ(rig.frames(0, "door").size(), 1u);
}

TEST(PreviewProducer, MessagesThatAreNotAWatchOrUnwatchOfACameraAreIgnored) {
  PreviewRig rig;
  rig.cameras.set({"door", "hall"});
  rig.setPicture("door", picture("door"));
  rig.setPicture("hall", picture("hall"));
  rig.startProducer();
  ASSERT_TRUE(rig.awaitTexts(0, 1));

  const std::string ignored[] = {
      "not json",
      "",
      "[1,2]",
      R"("watch")",
      R"({"type":"dance","cameraId":"door"})",
      R"({"type":"WATCHING","cameraId":"door"})",
      R"({"type":"watch"})",
      R"({"type":"watch","cameraId":""})",
      R"({"type":"watch","cameraId":7})",
      R"({"type":"watch","cameraId":["door"]})",
      R"({"cameraId":"door"})",
      R"({"type":"watch","cameraId":"door")",
  };
  for (const auto& m : ignored) rig.relay.send(0, m);
  // Binary messages: bytes that are no JSON, and JSON whose text is not
  // UTF-8.
  rig.relay.send(0, std::string("\x00\x01\x02", 3), true);
  rig.relay.send(0, std::string(R"({"type":"watch","cameraId":"do)") + "\xff" + R"("})", true);
  // Messages are read in order: once the hall streams, every one above was
  // read.
  rig.relay.send(0, watch("hall"));
  ASSERT_TRUE(rig.tick(1));
  ASSERT_TRUE(rig.awaitFrames(0, "hall", 1));
  ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));
  EXPECT_EQ(rig.fetchCount("door"), 0u);
  EXPECT_TRUE(rig.frames(0, "door").empty());
  // The same connection goes on.
  EXPECT_EQ(rig.relay.upgraded(), 1);
  EXPECT_FALSE(rig.relay.ended(0));
  EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
}

TEST(PreviewProducer, WithoutACameraItNeverConnectsAndLooksAgainEvery20s) {
  PreviewRig rig;
  rig.startProducer();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(rig.awaitOnlyWait(15s)) << round;
    rig.clock.advance(15s);
    ASSERT_TRUE(rig.awaitOnlyWait(5s)) << round;
    rig.clock.advance(5s);
  }
  ASSERT_TRUE(rig.awaitOnlyWait(15s));
  EXPECT_EQ(rig.relay.connections(), 0);

  rig.cameras.set({"door"});
  rig.clock.advance(15s);
  ASSERT_TRUE(rig.awaitOnlyWait(5s));
  EXPECT_EQ(rig.relay.connections(), 0);
  rig.clock.advance(5s);
  ASSERT_TRUE(rig.awaitTexts(0, 1));
  EXPECT_EQ(rig.texts(0)[0], R"({"type":"register","cameras":["door"]})");
}

TEST(PreviewProducer, WithoutATokenItNeverConnectsUntilOneIsThere) {
  PreviewRig rig;
  rig.setToken(std::nullopt);
  rig.cameras.set({"door"});
  rig.startProducer();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(rig.awaitOnlyWait(5s)) << round;
    rig.clock.advance(5s);
  }
  ASSERT_TRUE(rig.awaitOnlyWait(5s));
  EXPECT_EQ(rig.relay.connections(), 0);
  rig.setToken("tok-2");
  rig.clock.advance(5s);
  ASSERT_TRUE(rig.relay.awaitHandshakes(1));
  EXPECT_EQ(rig.relay.handshakes()[0].target, "/ws/producer?token=tok-2");
}

TEST(PreviewProducer, ARelayThatCannotBeReachedIsTriedAgainWithoutAWord) {
  PreviewRig rig;
  {
    std::lock_guard lk(rig.mu);
    rig.apiBase = "http://127.0.0.1:" + std::to_string(testing::freePort());
  }
  rig.setToken("secret-token");
  rig.cameras.set({"door"});
  rig.startProducer();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(rig.awaitOnlyWait(5s)) << round;
    rig.clock.advance(5s);
  }
  ASSERT_TRUE(rig.awaitOnlyWait(5s));
  EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
}

// A stop reaches every way the producer can be waiting.
TEST(PreviewProducer, StopEndsTheStreamsAndClosesTheConnection) {
  PreviewRig rig;
  rig.cameras.set({"door"});
  rig.setPicture("door", picture("door"));
  rig.startProducer();
  ASSERT_TRUE(rig.awaitTexts(0, 1));
  rig.relay.send(0, watch("door"));
  ASSERT_TRUE(rig.tick(1));
  ASSERT_TRUE(rig.awaitFrames(0, "door", 1));
  ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));

  ASSERT_TRUE(rig.stop());
  EXPECT_TRUE(rig.relay.awaitEnded(0));
  EXPECT_EQ(rig.clock.sleepers(), 0u);
}

TEST(PreviewProducer, StopEndsTheWaitForACamera) {
  PreviewRig rig;
  rig.startProducer();
  ASSERT_TRUE(rig.awaitOnlyWait(15s));
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.relay.connections(), 0);
}

TEST(Posters, ARoundUploadsEachCamerasPictureTwoSecondsApartEveryMinute) {
  PreviewRig rig;
  rig.cameras.set({"door", "hall", "yard"});
  for (const char* id : {"door", "hall", "yard"}) rig.setPicture(id, picture(std::string(id) + "-poster"));
  rig.startPosters();

  ASSERT_TRUE(rig.awaitOnlyWait(60s));
  rig.clock.advance(60s);
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(rig.awaitOnlyWait(2s)) << n;
    EXPECT_EQ(rig.allUploads().size(), n);
    rig.clock.advance(2s);
  }
  // The next round keeps the minute's grid.
  ASSERT_TRUE(rig.awaitOnlyWait(56s));
  const auto fetched = rig.allFetches();
  ASSERT_EQ(fetched.size(), 3u);
  const char* ids[] = {"door", "hall", "yard"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fetched[i].cameraId, ids[i]);
    EXPECT_EQ(fetched[i].path, "/preview");
    EXPECT_EQ(fetched[i].timeout, 5s);
    EXPECT_EQ(fetched[i].at, 60s + 2s * static_cast<int>(i));
  }
  const auto sent = rig.allUploads();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].token, "tok-1");
    EXPECT_EQ(sent[i].cameraId, ids[i]);
    EXPECT_EQ(sent[i].jpeg, picture(std::string(ids[i]) + "-poster"));
  }
  EXPECT_TRUE(rig.said.all().empty()) << rig.said.dump();
}

TEST(Posters, AMissingPictureIsSkippedQuietlyAndAFailedUploadIsSaidWithItsCamera) {
  PreviewRig rig;
  rig.cameras.set({"door", "hall", "yard"});
  rig.setPicture("door", fail("detector /preview status 503"));
  rig.setPicture("hall", picture("hall"));
  rig.setPicture("yard", picture("yard"));
  rig.uploadErrors.insert_or_assign("hall", Error("camera snapshot: service status 500"));
  rig.startPosters();

  ASSERT_TRUE(rig.awaitOnlyWait(60s));
  rig.clock.advance(60s);
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(rig.awaitOnlyWait(2s));
    rig.clock.advance(2s);
  }
  ASSERT_TRUE(rig.awaitOnlyWait(56s));
  EXPECT_EQ(rig.allFetches().size(), 3u);
  const auto sent = rig.allUploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cameraId, "hall");
  EXPECT_EQ(sent[1].cameraId, "yard");
  EXPECT_EQ(rig.said.all(),
            std::vector<std::string>{"poster upload error (camera hall): camera snapshot: service status 500"});
}

TEST(Posters, WithoutATokenTheRoundIsSkipped) {
  PreviewRig rig;
  rig.setToken(std::nullopt);
  rig.cameras.set({"door", "hall"});
  rig.setPicture("door", picture("door"));
  rig.setPicture("hall", picture("hall"));
  rig.startPosters();
  ASSERT_TRUE(rig.awaitOnlyWait(60s));
  rig.clock.advance(60s);
  // The round ended at once: the next is a whole minute away.
  ASSERT_TRUE(rig.awaitOnlyWait(60s));
  EXPECT_TRUE(rig.allFetches().empty());
  EXPECT_TRUE(rig.allUploads().empty());

  rig.setToken("tok-3");
  rig.clock.advance(60s);
  ASSERT_TRUE(rig.awaitOnlyWait(2s));
  rig.clock.advance(2s);
  ASSERT_TRUE(rig.awaitOnlyWait(58s));
  const auto sent = rig.allUploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].token, "tok-3");
}

TEST(Posters, StopDuringThePauseEndsTheRound) {
  PreviewRig rig;
  rig.cameras.set({"door", "hall"});
  rig.setPicture("door", picture("door"));
  rig.setPicture("hall", picture("hall"));
  rig.startPosters();
  ASSERT_TRUE(rig.awaitOnlyWait(60s));
  rig.clock.advance(60s);
  ASSERT_TRUE(rig.awaitOnlyWait(2s));
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.allFetches().size(), 1u);
  EXPECT_EQ(rig.allUploads().size(), 1u);
}

TEST(Posters, ThePeriodSettingForTestsTakesWholeSecondsUpToAnHour) {
  struct Case {
    std::optional<std::string> value;
    Duration period;
  };
  const Case cases[] = {
      {std::nullopt, 60s}, {"5", 5s},    {"1", 1s},     {"3600", 3600s}, {"3601", 60s},
      {"0", 60s},          {"-3", 60s},  {"abc", 60s},  {"5s", 60s},     {"", 60s},
  };
  for (const Case& c : cases) {
    if (c.value) testing::setEnv(kPosterPeriodSetting, *c.value);
    else testing::unsetEnv(kPosterPeriodSetting);
    EXPECT_EQ(posterPeriodFromEnvironment(), c.period) << c.value.value_or("(unset)");
  }
  testing::unsetEnv(kPosterPeriodSetting);
}

}  // namespace
}  // namespace ostrel::vision

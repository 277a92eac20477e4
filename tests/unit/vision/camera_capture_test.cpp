#include "vision/camera_capture.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/background.hpp"
#include "support/fake_service.hpp"
#include "support/gate.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/time_lapse.hpp"
#include "unit/device/device_fixture.hpp"
#include "vision/jpeg_shrink.hpp"

namespace ostrel::vision {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::TempDir;
using ::testing::HasSubstr;

// A stand-in for ffmpeg: records each run's arguments as one line and does
// what the file "mode" beside it says.
constexpr const char* kFakeFfmpeg = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
for last; do :; done
case "$(cat "$dir/mode")" in
  ok) cp "$dir/frame.jpg" "$last" ;;
  tiny) head -c 50 /dev/zero > "$last" ;;
  busy)
    echo "[video4linux2 @ 0x1] ioctl(VIDIOC_STREAMON): Device or resource busy" >&2
    echo "" >&2
    echo "/dev/video0: Could not open video device  " >&2
    echo "" >&2
    exit 1 ;;
  refused) echo "[tcp @ 0x1] Connection to tcp://10.0.0.9:554 failed: Connection refused" >&2; exit 1 ;;
  loud) head -c 5000 /dev/zero | tr '\0' x >&2; echo "" >&2; echo "never seen" >&2; exit 1 ;;
  quiet) exit 3 ;;
  hang) echo $$ > "$dir/pid"; exec sleep 60 ;;
esac
)SH";

struct CaptureFixture : ::testing::Test {
  TempDir dir{"capture"};
  fs::path bin = dir.path() / "bin";
  fs::path cache = dir.path() / "cache";
  FakeService service;
  ApiClient client{service.url()};
  VisionCameras cameras;
  testing::RecordingActions actions;
  ManualClock clock;
  std::string ffmpegPath = (bin / "ffmpeg").string();
  int downloads = 0;
  std::mutex mu;
  std::unique_ptr<FfmpegProvision> provision;
  std::unique_ptr<CameraCapture> capture;
  std::string frame;

  void SetUp() override {
    fs::create_directories(cache);
    testing::writeText(bin / "ffmpeg", kFakeFfmpeg, fs::perms::owner_all);
    mode("ok");
    // A real picture, small and narrow enough to go up unchanged.
    Image img{320, 240, std::vector<uint8_t>(320 * 240 * 4, 128)};
    frame = *encodeJpeg(img, 90);
    testing::writeText(bin / "frame.jpg", frame);
    service.script("/player/camera-snapshot", {{200, "{}"}});
    FfmpegProvisionDeps p;
    p.find = [this] {
      std::lock_guard lk(mu);
      return ffmpegPath;
    };
    p.download = [this](const Context&) -> Result<void> {
      std::lock_guard lk(mu);
      ++downloads;
      return fail("download: offline");
    };
    p.clock = &clock;
    p.print = [](const std::string&) {};
    provision = std::make_unique<FfmpegProvision>(std::move(p));
    makeCapture(std::chrono::seconds(15));
  }

  void makeCapture(std::chrono::milliseconds timeout) {
    capture = std::make_unique<CameraCapture>(CameraCaptureDeps{.client = client,
                                                                .cameras = cameras,
                                                                .ffmpeg = *provision,
                                                                .actions = actions,
                                                                .cacheDir = cache.string(),
                                                                .clock = &clock,
                                                                .grabTimeout = timeout});
  }

  void mode(const std::string& m) { testing::writeText(bin / "mode", m); }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(testing::readAll(bin / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int staleKills() {
    auto seen = actions.seen();
    return static_cast<int>(std::count(seen.begin(), seen.end(), "stale ffmpeg"));
  }
  Result<std::string> snap(const std::string& url, const std::string& device, const std::string& id = "cam-1") {
    return capture->captureAndUploadCameraFrame("tok", id, url, device);
  }
};

// The fake ffmpeg is a shell script: the runs of it need a POSIX shell.
#ifndef _WIN32
TEST_F(CaptureFixture, RtspFrameIsGrabbedOverTcpUploadedAndItsFileRemoved) {
  auto r = snap("rtsp://10.0.0.9/live", "ignored when a stream is given");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::to_string(frame.size()) + " bytes uploaded");
  const std::string dest = (cache / "camera-frame.jpg").string();
  EXPECT_EQ(runs(), std::vector<std::string>{"-nostdin -rtsp_transport tcp -i rtsp://10.0.0.9/live -frames:v 1 -q:v "
                                             "3 -f image2 -update 1 -y " + dest});
  EXPECT_FALSE(fs::exists(dest));
  auto posts = service.seen("/player/camera-snapshot");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok");
  Json body = Json::parse(posts[0].body);
  EXPECT_EQ(body["cameraId"], "cam-1");
  EXPECT_EQ(base64Decode(body["imageBase64"].get<std::string>()), frame);
}

TEST_F(CaptureFixture, LocalCameraIsOpenedThroughItsVideo4Linux2Node) {
  actions.cameras = {Camera{"/dev/video0", "Integrated Webcam"}, Camera{"/dev/video2", "USB Camera"}};
  ASSERT_TRUE(snap("", "USB Camera"));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_THAT(runs()[0], HasSubstr("-nostdin -f v4l2 -i /dev/video2 -frames:v 1"));

  auto unknown = snap("", "Nowhere Cam");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no local camera \"Nowhere Cam\"");
  EXPECT_EQ(runs().size(), 1u);

  auto none = snap("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no stream URL or local device for camera");
}

#endif  // _WIN32

TEST(CameraInput, WindowsCamerasAreOpenedThroughDirectShowByName) {
  EXPECT_EQ(dshowInputArgs("HD Pro Webcam C920"),
            (std::vector<std::string>{"-f", "dshow", "-i", "video=HD Pro Webcam C920"}));
  EXPECT_EQ(rtspInputArgs("rtsp://cam/1"), (std::vector<std::string>{"-rtsp_transport", "tcp", "-i", "rtsp://cam/1"}));
}

// The fake ffmpeg is a shell script: the runs of it need a POSIX shell.
#ifndef _WIN32
TEST_F(CaptureFixture, BusyLocalCameraIsTriedThreeTimesWithStrayFfmpegStoppedBeforeEachRetry) {
  actions.cameras = {Camera{"/dev/video0", "Cam"}};
  mode("busy");
  testing::TimeLapse lapse(clock);
  auto done = testing::inBackground([&] { return snap("", "Cam"); });
  ASSERT_TRUE(testing::finishes(done));
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg: exit status 1: /dev/video0: Could not open video device");
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(staleKills(), 2);
  using std::chrono::milliseconds;
  EXPECT_EQ(lapse.steps(), (std::vector<Duration>{milliseconds(700), milliseconds(1400)}));
  EXPECT_TRUE(service.seen("/player/camera-snapshot").empty());
}

TEST_F(CaptureFixture, BusyCameraThatFreesUpOnTheSecondAttemptIsUploaded) {
  actions.cameras = {Camera{"/dev/video0", "Cam"}};
  mode("busy");
  testing::TimeLapse lapse(clock, [&](Duration) { mode("ok"); });
  auto done = testing::inBackground([&] { return snap("", "Cam"); });
  ASSERT_TRUE(testing::finishes(done));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(staleKills(), 1);
}

TEST_F(CaptureFixture, StreamCameraIsNeverRetried) {
  for (const char* m : {"refused", "busy"}) {
    fs::remove(bin / "calls");
    mode(m);
    auto r = snap("rtsp://10.0.0.9/live", "");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("ffmpeg: exit status 1: ")) << m;
    EXPECT_EQ(runs().size(), 1u) << m;
  }
  EXPECT_EQ(staleKills(), 0);
}

TEST_F(CaptureFixture, FfmpegFailuresReadAsTheirExitAndLastLine) {
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"refused", "ffmpeg: exit status 1: [tcp @ 0x1] Connection to tcp://10.0.0.9:554 failed: Connection refused"},
      {"quiet", "ffmpeg: exit status 3"},
      // Only the first 4096 bytes of its error output are kept.
      {"loud", "ffmpeg: exit status 1: " + std::string(4096, 'x')},
      {"tiny", "no frame produced"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    auto r = snap("rtsp://10.0.0.9/live", "");
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().message(), c.error) << c.mode;
  }
}

TEST_F(CaptureFixture, FfmpegThatHangsIsKilledAtTheTimeOut) {
  makeCapture(std::chrono::milliseconds(300));
  mode("hang");
  auto r = snap("rtsp://10.0.0.9/live", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame grab timed out after 300ms");
  // The process was killed and waited for, not left behind.
  const std::string pid = trimSpace(testing::readAll(bin / "pid"));
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

#endif  // _WIN32

TEST_F(CaptureFixture, ToolThatCannotStartIsReported) {
  {
    std::lock_guard lk(mu);
    ffmpegPath = (bin / "not-there").string();
  }
  auto r = snap("rtsp://10.0.0.9/live", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("ffmpeg start: "));
}

TEST_F(CaptureFixture, WithoutFfmpegTheCaptureFailsAndStartsOneProvisioning) {
  {
    std::lock_guard lk(mu);
    ffmpegPath.clear();
  }
  auto r = snap("rtsp://10.0.0.9/live", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "camera capture needs ffmpeg, which isn't installed on this player yet (downloading it automatically now, "
            "~150MB one-time - retry in a few minutes)");
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lk(mu);
    return downloads == 1;
  }));
}

// A detector on the loopback interface that answers /snapshot.
struct DetectorFixture : CaptureFixture {
  std::mutex answerMu;
  std::string detectorFrame = std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'j');
  int status = 200;
  std::unique_ptr<HttpServer> detector = testing::serveOnLoopback([this](const ServerRequest& r) {
    if (r.path != "/snapshot") return ServerResponse::notFound();
    std::lock_guard lk(answerMu);
    return ServerResponse::text(status, detectorFrame, "image/jpeg");
  });
  void answer(int st, std::string body) {
    std::lock_guard lk(answerMu);
    status = st;
    detectorFrame = std::move(body);
  }
  void SetUp() override {
    CaptureFixture::SetUp();
    cameras.set({"door"});
  }
  void writePort(const std::string& text) { testing::writeText(cache / "detector-door.port", text); }
};

TEST_F(DetectorFixture, CameraWithARunningDetectorIsTakenFromTheDetectorWithoutFfmpeg) {
  writePort(fmt::format(" {}\n", detector->port()));
  auto r = snap("rtsp://10.0.0.9/live", "", "door");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "detector frame (2004 bytes)");
  EXPECT_TRUE(runs().empty());
  auto posts = service.seen("/player/camera-snapshot");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(base64Decode(Json::parse(posts[0].body)["imageBase64"].get<std::string>()), detectorFrame);
}

TEST_F(DetectorFixture, DetectorThatCannotGiveAFrameSaysThePreviewIsStarting) {
  const std::string prefix = "camera preview is starting; retry shortly: ";
  auto missing = snap("", "Cam", "door");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith(prefix));
  EXPECT_GT(missing.error().message().size(), prefix.size());

  writePort("  \n");
  EXPECT_EQ(snap("", "Cam", "door").error().message(), prefix + "empty detector port");

  writePort(std::to_string(detector->port()));
  answer(503, "x");
  EXPECT_EQ(snap("", "Cam", "door").error().message(), prefix + "detector /snapshot status 503");
  answer(200, "");
  EXPECT_EQ(snap("", "Cam", "door").error().message(), prefix + "empty detector frame");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(service.seen("/player/camera-snapshot").empty());
}

TEST_F(DetectorFixture, CameraIdThatIsNotAFileNameIsRefused) {
  for (const std::string id : {"../door", "a/b", "c:x", "..", "x\\y"}) {
    cameras.set({id});
    auto r = snap("", "Cam", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "invalid camera id " + quote(id));
    EXPECT_FALSE(capture->detectorFetch(id, "/snapshot", std::chrono::seconds(1)));
  }
}

// Frames a detector must not pass off as its camera's: each is one clear
// error, and nothing reaches the service.
TEST_F(DetectorFixture, DetectorFramesThatAreCutOrNotPicturesAreRefused) {
  writePort(std::to_string(detector->port()));
  const std::string jpegStart("\xFF\xD8\xFF\xE0", 4);
  struct Case {
    std::string body;
    std::string error;  // empty: the frame is taken whole
  };
  const Case cases[] = {
      {jpegStart + std::string(100 * 1024 * 1024, 'z'), "detector frame larger than 6291456 bytes"},
      {jpegStart + std::string(kMaxDetectorFrame - 3, 'z'), "detector frame larger than 6291456 bytes"},
      {jpegStart + std::string(kMaxDetectorFrame - 4, 'z'), ""},
      {"<html>busy</html>", "detector frame is not a JPEG"},
      {std::string("\xFF", 1), "detector frame is not a JPEG"},
  };
  for (const Case& c : cases) {
    answer(200, c.body);
    auto r = capture->detectorFetch("door", "/snapshot", std::chrono::seconds(20));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Through the snapshot command: the same error, after the usual prefix.
  answer(200, "<html>busy</html>");
  auto r = snap("", "Cam", "door");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "camera preview is starting; retry shortly: detector frame is not a JPEG");
  EXPECT_TRUE(service.seen("/player/camera-snapshot").empty());
  EXPECT_TRUE(runs().empty());
}

// A detector that takes the connection and never answers: the snapshot
// fails at the detector's time limit.
TEST_F(DetectorFixture, DetectorThatNeverAnswersFailsAtItsTimeLimit) {
  testing::Gate release;
  auto silent = testing::serveOnLoopback([&release](const ServerRequest&) {
    release.wait();
    return ServerResponse::text(200, "late", "image/jpeg");
  });
  writePort(std::to_string(silent->port()));
  auto r = capture->detectorFetch("door", "/snapshot", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("imed out"), std::string::npos) << r.error().message();
  release.open();
}

// A fetch for a task that ends (a preview stream that is unwatched) ends
// with it, long before the fetch's own limit.
TEST_F(DetectorFixture, DetectorFetchEndsWithTheCallersContext) {
  testing::Gate arrived, release;
  auto silent = testing::serveOnLoopback([&](const ServerRequest&) {
    arrived.open();
    release.wait();
    return ServerResponse::text(200, "late", "image/jpeg");
  });
  writePort(std::to_string(silent->port()));
  const Context caller = Context::background(clock);
  auto fetching = testing::inBackground(
      [&] { return capture->detectorFetch("door", "/preview", std::chrono::hours(1), &caller); });
  ASSERT_TRUE(arrived.wait());
  caller.cancel();
  ASSERT_TRUE(testing::finishes(fetching));
  auto r = fetching.get();
  release.open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancellation(r.error())) << r.error().message();
}

TEST_F(CaptureFixture, UploadRefusesAFrameStillTooLargeAfterShrinking) {
  // Not a JPEG, so it cannot be shrunk.
  auto r = capture->uploadCameraJpeg("tok", "cam-1", std::string(kMaxUploadFrame + 1, 'q'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame too large (6291457 bytes)");
  EXPECT_TRUE(service.seen("/player/camera-snapshot").empty());
}

TEST(CaptureTexts, LastLineAndBusyErrors) {
  EXPECT_EQ(lastLine("a\nb\n\n  c  \n\n"), "c");
  EXPECT_EQ(lastLine("  only  "), "only");
  EXPECT_EQ(lastLine("\n \n"), "");
  EXPECT_EQ(lastLine("first\n   \n"), "first");

  EXPECT_FALSE(isDeviceBusyError(nullptr));
  struct Case {
    const char* text;
    bool busy;
  } cases[] = {{"ffmpeg: exit status 1: Device or resource BUSY", true},
               {"ffmpeg: exit status 1: Input/output error", true},
               {"ffmpeg: I/O error", true},
               {"ffmpeg: exit status 1: the camera is in use", true},
               {"ffmpeg: exit status 1: Could not open video device", true},
               {"ffmpeg: exit status 1: Connection refused", false},
               {"no frame produced", false}};
  for (const auto& c : cases) {
    Error e(c.text);
    EXPECT_EQ(isDeviceBusyError(&e), c.busy) << c.text;
  }
}

TEST(LimitedWriterTest, KeepsTheFirstBytesAndTakesEveryChunkWhole) {
  std::string buf;
  LimitedWriter w(buf, 5);
  EXPECT_EQ(w.write("abc"), 3u);
  EXPECT_EQ(w.write("defgh"), 5u);
  EXPECT_EQ(w.write("ijk"), 3u);
  EXPECT_EQ(buf, "abcde");
}

}  // namespace
}  // namespace ostrel::vision

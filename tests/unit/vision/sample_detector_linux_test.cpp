// The sample detector (vision/detect.py) under Debian's Python with OpenCV:
// fed a short video file as its camera, it writes its port file, serves the
// newest frame as a JPEG, posts counts to the service, and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "support/build_paths.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"

namespace ostrel::vision {
namespace {

using namespace ostrel::testing;
namespace fs = std::filesystem;

// The interpreter that Debian's python3-opencv belongs to.
constexpr const char* kPython = "/usr/bin/python3";

TEST(SampleDetector, ServesFramesPostsCountsAndEndsOnSigterm) {
  TempDir dir("detect-py");
  // A few seconds of ffmpeg's test picture: a camera that needs no device.
  const fs::path clip = dir.path() / "clip.mp4";
  auto made = runCmdOutput({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                            "-t", "3", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made) << made.error().message();

  std::mutex mu;
  std::vector<ServerRequest> posts;
  auto service = serveOnLoopback([&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    posts.push_back(r);
    return ServerResponse::json(200, R"({"ok":true})");
  });
  ASSERT_TRUE(service);

  // Run under a name of its own: a player started meanwhile by another test
  // stops every "detect.py" it finds, as left over from an earlier run.
  const fs::path script = dir.path() / "sample_detector_under_test.py";
  fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "vision" / "detect.py", script);
  const fs::path portFile = dir.path() / "detector-door.port";
  ChildProcess detector({kPython, script.string()},
                        baseEnv({{"ZN_CAMERA_SOURCE", clip.string()},
                                 {"ZARNITH_PORTFILE", portFile.string()},
                                 {"ZARNITH_API_URL", loopbackBase(*service)},
                                 {"ZARNITH_DEVICE_TOKEN", "device-token-secret"},
                                 {"ZARNITH_CAMERA_ID", "door"},
                                 {"ZARNITH_HEADLESS", "1"}}),
                        dir.path());

  ASSERT_TRUE(eventually([&] { return !readAll(portFile).empty(); }, std::chrono::seconds(60)))
      << detector.out() << detector.err();
  const int port = std::stoi(readAll(portFile));
  ASSERT_GT(port, 0);
  // The first frame may take a moment: until then the answer is not 200.
  HttpResponse snapshot;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = httpDo(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/snapshot", .direct = true});
        if (!r || r->status != 200) return false;
        snapshot = *r;
        return true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << detector.out() << detector.err();
  EXPECT_EQ(snapshot.contentType, "image/jpeg");
  ASSERT_GE(snapshot.body.size(), 3u);
  EXPECT_EQ(snapshot.body.substr(0, 3), std::string("\xFF\xD8\xFF"));
  auto preview = httpDo(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/preview", .direct = true});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  auto other = httpDo(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/other", .direct = true});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // A count arrives, with the device's token.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(mu);
        return !posts.empty();
      },
      std::chrono::seconds(60)))
      << detector.out() << detector.err();
  ServerRequest first;
  {
    std::lock_guard lk(mu);
    first = posts.front();
  }
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/player/vision/counts");
  EXPECT_EQ(first.header("Authorization"), "Bearer device-token-secret");
  auto body = parseFirstJson(first.body);
  ASSERT_TRUE(body) << first.body;
  EXPECT_EQ((*body)["cameraId"], "door");
  ASSERT_TRUE((*body)["count"].is_number_integer());
  EXPECT_GE((*body)["count"].get<int>(), 0);  // the test picture holds no people
  EXPECT_TRUE((*body)["at"].is_string());

  detector.signal(SIGTERM);
  auto status = detector.waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ((detector.out() + detector.err()).find("device-token-secret"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::vision

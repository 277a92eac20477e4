// The desktop capture with a stand-in ffmpeg: a shell script that writes
// what each case needs to its standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/client.hpp"
#include "config/config_store.hpp"
#include "remote/jpeg_stream.hpp"
#include "remote/session.hpp"
#include "support/process.hpp"

namespace ostrel::remote {
namespace {

using ostrel::testing::eventually;
using ostrel::testing::TempDir;
using ostrel::testing::writeText;

class DesktopCaptureTest : public ::testing::Test {
protected:
  // A stand-in ffmpeg running body after writing its arguments down.
  std::string ffmpeg(const std::string& body) {
    const auto path = dir_.path() / "ffmpeg";
    writeText(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "args").string() + "'\n" + body + "\n",
              std::filesystem::perms(0755));
    return path.string();
  }
  RemoteSupport& remote(const std::string& bin) {
    ffmpeg_ = bin;
    remote_ = std::make_unique<RemoteSupport>(RemoteSupportDeps{.client = client_,
                                                                 .config = config_,
                                                                 .usableToken = {},
                                                                 .invalidateToken = {},
                                                                 .ffmpegBin = [this] { return ffmpeg_; },
                                                                 .openInput = {},
                                                                 .clock = systemClock()});
    return *remote_;
  }
  std::vector<std::string> argsSeen() {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "args");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  TempDir dir_;
  ConfigStore config_{Config{}, (dir_.path() / "config.json").string()};
  ApiClient client_{"http://127.0.0.1:9"};
  std::string ffmpeg_;
  std::unique_ptr<RemoteSupport> remote_;
};

// Two pictures with bytes between them, written in octal escapes.
constexpr const char* kTwoPictures =
    "printf 'junk\\377\\330one\\377\\331\\000\\377\\330two\\377\\331'";

TEST_F(DesktopCaptureTest, PicturesGoOutInOrderUntilFfmpegEnds) {
  ostrel::testing::setEnv("DISPLAY", ":42");
  auto& r = remote(ffmpeg(kTwoPictures));
  std::vector<std::string> got;
  auto res = r.streamRemoteDesktop(Context::background(), [&](std::string p) -> Result<void> {
    got.push_back(std::move(p));
    return {};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "end of stream");
  EXPECT_EQ(got, (std::vector<std::string>{"\xFF\xD8one\xFF\xD9", std::string("\xFF\xD8two\xFF\xD9")}));
  auto args = argsSeen();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[4], "x11grab");
  EXPECT_EQ(args[8], ":42");
  EXPECT_EQ(args.back(), "pipe:1");
}

TEST_F(DesktopCaptureTest, AnOversizedPictureStopsTheCaptureAndItsFfmpeg) {
  // A picture that never ends, from a stream that never ends.
  auto& r = remote(ffmpeg("printf '\\377\\330'; head -c 3200000 /dev/zero; exec sleep 600"));
  int pictures = 0;
  auto res = r.streamRemoteDesktop(Context::background(), [&](std::string) -> Result<void> {
    ++pictures;
    return {};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "remote frame exceeds size limit");
  EXPECT_EQ(pictures, 0);
}

TEST_F(DesktopCaptureTest, TheEndOfTheCaptureContextIsNoError) {
  auto& r = remote(ffmpeg("printf '\\377\\330one\\377\\331'; exec sleep 600"));
  Context ctx = Context::background().child();
  auto res = r.streamRemoteDesktop(ctx, [&](std::string) -> Result<void> {
    ctx.cancel();
    return {};
  });
  EXPECT_TRUE(res) << res.error().message();
}

TEST_F(DesktopCaptureTest, ASendThatFailsEndsTheCaptureWithItsError) {
  auto& r = remote(ffmpeg("while :; do printf '\\377\\330one\\377\\331'; sleep 0.05; done"));
  auto res = r.streamRemoteDesktop(Context::background(),
                                   [&](std::string) -> Result<void> { return fail("write: broken pipe"); });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "write: broken pipe");
}

TEST_F(DesktopCaptureTest, WithoutFfmpegThereIsNoCapture) {
  auto& r = remote("");
  auto res = r.streamRemoteDesktop(Context::background(), [](std::string) -> Result<void> { return {}; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "ffmpeg is required for remote desktop capture");
}

}  // namespace
}  // namespace ostrel::remote

// The tools players fetch for themselves: served with their checksum, and
// nothing outside their folder.
#include "harness.hpp"
#include "update/download.hpp"

namespace ostrel::service::testing {
namespace {

class DepsTest : public ServiceTest {
protected:
  fs::path deps() { return root / "deps"; }
  int rawStatus(const std::string& path) {
    ServerRequest r;
    r.method = "GET";
    r.path = r.target = path;
    r.remoteAddress = "127.0.0.1";
    return service->handle(r).status;
  }
};

TEST_F(DepsTest, ToolIsServedWithAChecksumMadeForItOrTheOneBesideIt) {
  options.depsDir = deps();
  start();
  const std::string tool = std::string("\x7f" "ELF fake ffmpeg\0with a zero", 27);
  ASSERT_TRUE(writeFileAtomic(deps() / "ffmpeg-linux-amd64", tool, 0755, true));

  auto bin = get("/downloads/deps/ffmpeg-linux-amd64");
  ASSERT_EQ(bin.status, 200);
  EXPECT_TRUE(bin.body == tool);
  auto sum = get("/downloads/deps/ffmpeg-linux-amd64.sha256");
  ASSERT_EQ(sum.status, 200);
  EXPECT_EQ(sum.body, sha256Hex(tool) + "  ffmpeg-linux-amd64\n");

  // A checksum file of its own is served as it is.
  ASSERT_TRUE(writeFileAtomic(deps() / "ffmpeg-linux-amd64.sha256", "ABCDEF\n", 0644, true));
  EXPECT_EQ(get("/downloads/deps/ffmpeg-linux-amd64.sha256").body, "ABCDEF\n");

  // And the player's download takes it end to end.
  const fs::path dest = root / "bin" / "ffmpeg";
  ASSERT_TRUE(writeFileAtomic(deps() / "ffmpeg-linux-amd64.sha256", sha256Hex(tool) + "\n", 0644, true));
  DownloadOptions quiet;
  auto r = downloadVerifiedBinary(base + "/downloads/deps/ffmpeg-linux-amd64", dest, "", {}, quiet);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dest).value_or(""), tool);
}

TEST_F(DepsTest, NamesThatLeaveTheFolderAndMissingFilesAreNotFound) {
  options.depsDir = deps();
  start();
  ASSERT_TRUE(writeFileAtomic(deps() / "ok", "ok", 0644, true));
  ASSERT_TRUE(writeFileAtomic(deps() / "sub" / "inner", "inner", 0644, true));
  ASSERT_TRUE(writeFileAtomic(root / "secret", "secret", 0644, true));
  EXPECT_EQ(rawStatus("/downloads/deps/ok"), 200);
  for (const char* path : {"/downloads/deps/../secret", "/downloads/deps/..%2Fsecret", "/downloads/deps/%2E%2E",
                           "/downloads/deps/sub/inner", "/downloads/deps/sub%2Finner", "/downloads/deps/sub%5Cinner",
                           "/downloads/deps/", "/downloads/deps/missing", "/downloads/deps/missing.sha256",
                           "/downloads/deps/sub"})
    EXPECT_EQ(rawStatus(path), 404) << path;
}

TEST_F(DepsTest, WithoutAFolderNothingIsServed) {
  start();
  EXPECT_EQ(rawStatus("/downloads/deps/ffmpeg-linux-amd64"), 404);
}

}  // namespace
}  // namespace ostrel::service::testing

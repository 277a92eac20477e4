// Player builds published into the builds folder: which device is offered
// which build, the files themselves, the admin listing, and the release
// tool's publish step end to end.
#include "support/build_paths.hpp"
#include "harness.hpp"
#include "support/executable_headers.hpp"
#include "support/process.hpp"
#include "update/signature.hpp"

namespace ostrel::service::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSha(64, 'a');
const std::string kSig = std::string(64, 'b') + std::string(64, 'C');

Json manifestFor(const std::string& platform, const std::string& version, const std::string& url = "") {
  return Json{{"updateAvailable", true},
              {"version", version},
              {"latestVersion", version},
              {"url", url.empty() ? "/builds/" + platform + "/ostrel-player-" + version : url},
              {"sha256", kSha},
              {"signature", kSig},
              {"mandatory", false},
              {"notes", ""},
              {"platform", platform},
              {"size", 12345}};
}

// The reply when nothing is offered.
Json noUpdate(const std::string& latest) {
  return Json{{"updateAvailable", false}, {"version", ""},     {"url", ""},          {"sha256", ""},
              {"signature", ""},          {"mandatory", false}, {"notes", ""},       {"latestVersion", latest}};
}

class BuildsTest : public ServiceTest {
protected:
  // Where the service looks without --builds.
  fs::path builds() const { return options.buildsDir.empty() ? root / "data" / "builds" : options.buildsDir; }

  void writeManifest(const std::string& platform, const std::string& text) {
    auto w = writeFileAtomic(builds() / platform / "manifest.json", text, 0644, true);
    ASSERT_TRUE(w) << w.error().message();
  }
  void publish(const std::string& platform, const Json& manifest) { writeManifest(platform, manifest.dump(2)); }

  Json check(const std::string& token, const std::string& current, const std::string& platform,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    auto r = call("GET", "/player/update/manifest?current=" + formEscape(current) + "&platform=" + formEscape(platform),
                  std::nullopt, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // A request as it arrives, path untouched by any client's normalising.
  int rawStatus(const std::string& method, const std::string& path) {
    ServerRequest r;
    r.method = method;
    r.path = r.target = path;
    r.remoteAddress = "192.168.1.30";
    return service->handle(r).status;
  }
};

TEST_F(BuildsTest, OffersOnlyANewerBuildOfTheDevicesPlatform) {
  start();
  std::string token = pairDevice("screen-1");
  publish("windows-amd64", manifestFor("windows-amd64", "2.5.1"));

  Json offer = check(token, "2.5.0", "windows-amd64");
  EXPECT_EQ(offer["updateAvailable"], true) << offer;
  EXPECT_EQ(offer["version"], "2.5.1");
  EXPECT_EQ(offer["latestVersion"], "2.5.1");
  EXPECT_EQ(offer["url"], base + "/builds/windows-amd64/ostrel-player-2.5.1");
  EXPECT_EQ(offer["sha256"], kSha);
  EXPECT_EQ(offer["signature"], kSig);
  EXPECT_EQ(offer["mandatory"], false);
  EXPECT_EQ(offer["notes"], "");

  // The address is the one the device used to reach the service.
  Json viaName = check(token, "2.5.0", "windows-amd64", {{"Host", "signage.example:8080"}});
  EXPECT_EQ(viaName["url"], "http://signage.example:8080/builds/windows-amd64/ostrel-player-2.5.1");

  struct Case {
    const char* current;
    const char* platform;
    bool offered;
    const char* latest;  // when not offered
  };
  const Case cases[] = {
      {"2.4.99", "windows-amd64", true, ""},
      {"2.5.0.9", "windows-amd64", true, ""},
      {"", "windows-amd64", true, ""},
      {"2.5.1", "windows-amd64", false, "2.5.1"},
      {"2.5.1.0", "windows-amd64", false, "2.5.1"},  // the same version
      {"2.10.0", "windows-amd64", false, "2.5.1"},   // newer: never offered an older build
      {"3.0", "windows-amd64", false, "2.5.1"},
      {"1.0.0", "linux-amd64", false, "1.0.0"},  // nothing published for Linux
      {"1.0.0", "", false, "1.0.0"},
      {"1.0.0", "mac-arm64", false, "1.0.0"},
      {"1.0.0", "../windows-amd64", false, "1.0.0"},
  };
  for (const auto& c : cases) {
    Json r = check(token, c.current, c.platform);
    if (c.offered) {
      EXPECT_EQ(r["updateAvailable"], true) << c.current << " " << c.platform << ": " << r;
      EXPECT_EQ(r["version"], "2.5.1") << c.current;
    } else {
      EXPECT_EQ(r, noUpdate(c.latest)) << c.current << " " << c.platform;
    }
  }

  // Each platform has its own build; an absolute address is kept as it is.
  publish("linux-amd64", manifestFor("linux-amd64", "3.0.0", "https://cdn.example/p/ostrel-player-3.0.0"));
  Json linux = check(token, "2.5.0", "linux-amd64");
  EXPECT_EQ(linux["version"], "3.0.0");
  EXPECT_EQ(linux["url"], "https://cdn.example/p/ostrel-player-3.0.0");
  EXPECT_EQ(check(token, "2.5.0", "windows-amd64")["version"], "2.5.1");

  // Read on every request: a build published while the service runs is
  // offered at the next check.
  publish("windows-amd64", manifestFor("windows-amd64", "2.6.0"));
  Json newer = check(token, "2.5.1", "windows-amd64");
  EXPECT_EQ(newer["updateAvailable"], true);
  EXPECT_EQ(newer["version"], "2.6.0");

  // The version the device runs shows in the admin interface.
  EXPECT_EQ(admin("GET", "devices/screen-1").json()["lastVersion"], "2.5.1");
}

TEST_F(BuildsTest, AManifestSetThroughAdminWins) {
  start();
  std::string token = pairDevice("screen-1");
  publish("windows-amd64", manifestFor("windows-amd64", "9.0.0"));
  // As end-to-end tests stage it: older, foreign and malformed, served as it is.
  Json staged{{"updateAvailable", true}, {"version", "0.0.1"}, {"url", "http://evil.example/x"},
              {"sha256", "00"},          {"signature", "zz"}};
  ASSERT_EQ(admin("PUT", "update-manifest", staged).status, 200);
  EXPECT_EQ(check(token, "1.0.0", "windows-amd64"), staged);
  EXPECT_EQ(check(token, "9.0.0", "linux-amd64"), staged);
  ASSERT_EQ(admin("DELETE", "update-manifest").status, 200);
  EXPECT_EQ(check(token, "1.0.0", "windows-amd64")["version"], "9.0.0");
}

TEST_F(BuildsTest, AnUnusableManifestOffersNothingAndIsLoggedOnce) {
  start();
  std::string token = pairDevice("screen-1");
  auto without = [](const char* key) {
    Json m = manifestFor("windows-amd64", "5.0.0");
    m.erase(key);
    return m.dump();
  };
  auto with = [](const char* key, Json value) {
    Json m = manifestFor("windows-amd64", "5.0.0");
    m[key] = std::move(value);
    return m.dump();
  };
  struct Case {
    const char* what;
    std::string text;  // of manifest.json; "<dir>" makes it a folder
    std::string logHas;
  };
  const Case cases[] = {
      {"not JSON", R"({"version": "5.0.0", )", "not valid JSON"},
      {"empty file", "", "not valid JSON"},
      {"a list", "[1,2]", "not a JSON object"},
      {"no version", without("version"), "no \"version\""},
      {"empty version", with("version", ""), "no \"version\""},
      {"version not text", with("version", 5), "no \"version\""},
      {"no address", without("url"), "\"url\""},
      {"address of another kind", with("url", "ftp://x/p"), "\"url\""},
      {"no hash", without("sha256"), "\"sha256\""},
      {"upper-case hash", with("sha256", std::string(64, 'A')), "\"sha256\""},
      {"short signature", with("signature", "abcd"), "\"signature\""},
      {"too big", std::string(100 * 1024, ' ') + manifestFor("windows-amd64", "5.0.0").dump(), "larger than"},
      {"a folder", "<dir>", "manifest.json"},
  };
  fs::path path = builds() / "windows-amd64" / "manifest.json";
  for (const auto& c : cases) {
    // Starting from nothing published, so that each fault is new.
    fs::remove_all(path);
    EXPECT_EQ(check(token, "1.0.0", "windows-amd64"), noUpdate("1.0.0")) << c.what;
    if (c.text == "<dir>") {
      fs::create_directories(path);
    } else {
      writeManifest("windows-amd64", c.text);
    }
    ::testing::internal::CaptureStdout();
    Json first = check(token, "1.0.0", "windows-amd64");
    Json second = check(token, "1.0.0", "windows-amd64");
    auto listing = admin("GET", "builds");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, noUpdate("1.0.0")) << c.what;
    EXPECT_EQ(second, noUpdate("1.0.0")) << c.what;
    EXPECT_EQ(listing.status, 200) << c.what;
    EXPECT_EQ(listing.json()["builds"], Json::array()) << c.what;
    // One line for the fault, however often it is met.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
    EXPECT_NE(log.find(path.string() + " ignored"), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(c.logHas), std::string::npos) << c.what << ": " << log;
  }
  // Fixed, it is offered again.
  fs::remove_all(path);
  publish("windows-amd64", manifestFor("windows-amd64", "5.0.0"));
  EXPECT_EQ(check(token, "1.0.0", "windows-amd64")["version"], "5.0.0");
}

TEST_F(BuildsTest, BuildFilesAreServedByteForByteWithoutAToken) {
  start();
  std::string bytes;
  bytes.reserve(3 * 1024 * 1024 + 7);
  uint32_t x = 12345;
  for (size_t i = 0; i < 3 * 1024 * 1024 + 7; ++i) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(x >> 24));
  }
  bytes[10] = '\0';
  ASSERT_TRUE(writeFileAtomic(builds() / "windows-amd64" / "ostrel-player-2.5.1.exe", bytes, 0755, true));
  ASSERT_TRUE(writeFileAtomic(builds() / "linux-amd64" / "ostrel-player-2.5.1", "\x7f" "ELF linux", 0755, true));

  auto win = get("/builds/windows-amd64/ostrel-player-2.5.1.exe");
  ASSERT_EQ(win.status, 200) << win.body.substr(0, 200);
  EXPECT_EQ(win.contentType, "application/octet-stream");
  EXPECT_EQ(win.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(win.body.size(), bytes.size());
  EXPECT_TRUE(win.body == bytes) << "the served bytes differ";
  auto lin = get("/builds/linux-amd64/ostrel-player-2.5.1");
  EXPECT_EQ(lin.status, 200);
  EXPECT_EQ(lin.body, "\x7f" "ELF linux");
  EXPECT_EQ(lin.header("Content-Length"), "10");
}

TEST_F(BuildsTest, NothingOutsideAPlatformFolderIsServed) {
  start();
  fs::path win = builds() / "windows-amd64";
  for (const auto& [file, text] : std::vector<std::pair<fs::path, std::string>>{
           {win / "ok.exe", "ok"},
           {win / "sub" / "inner.exe", "inner"},
           {win / "a\\b.exe", "backslash"},
           {win / "x..y", "dots"},
           {builds() / "secret.txt", "secret"},
           {builds() / "mac" / "x", "mac"},
           {root / "outside.txt", "outside"}})
    ASSERT_TRUE(writeFileAtomic(file, text, 0644, true)) << file;
  fs::create_symlink(root / "outside.txt", win / "link.exe");

  // The control: a plain file of a platform folder is there to be served.
  EXPECT_EQ(rawStatus("GET", "/builds/windows-amd64/ok.exe"), 200);
  EXPECT_EQ(get("/builds/windows-amd64/ok.exe").body, "ok");
  for (const char* path : {
           "/builds/windows-amd64/../secret.txt",
           "/builds/windows-amd64/..%2Fsecret.txt",
           "/builds/windows-amd64/%2E%2E%2Fsecret.txt",
           "/builds/windows-amd64/%2e%2e/secret.txt",
           "/builds/windows-amd64/..",
           "/builds/windows-amd64/%2E%2E",
           "/builds/windows-amd64/.",
           "/builds/windows-amd64/",
           "/builds/windows-amd64",
           "/builds/",
           "/builds/windows-amd64/sub",
           "/builds/windows-amd64/sub/inner.exe",
           "/builds/windows-amd64/sub%2Finner.exe",
           "/builds/windows-amd64/a%5Cb.exe",
           "/builds/windows-amd64/x..y",
           "/builds/windows-amd64/link.exe",
           "/builds/windows-amd64/missing.exe",
           "/builds/windows-amd64/ok.exe%00",
           "/builds/windows-amd64/ok%ZZ",
           "/builds/windows-amd64//ok.exe",
           "/builds/mac/x",
           "/builds/%2E%2E/secret.txt",
           "/builds/..%2Fdata/state.json",
           "/builds/../data/state.json",
       })
    EXPECT_EQ(rawStatus("GET", path), 404) << path;
  EXPECT_EQ(rawStatus("POST", "/builds/windows-amd64/ok.exe"), 405);
}

TEST_F(BuildsTest, AdminListsTheOfferedBuilds) {
  options.buildsDir = root / "published";
  start();
  EXPECT_EQ(admin("GET", "builds").json(), (Json{{"builds", Json::array()}, {"dir", builds().string()}}));

  publish("windows-amd64", manifestFor("windows-amd64", "2.5.1"));
  writeManifest("linux-amd64", "{");
  Json list = admin("GET", "builds").json()["builds"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0], (Json{{"platform", "windows-amd64"},
                           {"version", "2.5.1"},
                           {"sha256", kSha},
                           {"size", 12345},
                           {"url", base + "/builds/windows-amd64/ostrel-player-2.5.1"}}));

  Json linux = manifestFor("linux-amd64", "2.6.0", "https://cdn.example/l");
  linux.erase("size");
  publish("linux-amd64", linux);
  list = admin("GET", "builds").json()["builds"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["platform"], "linux-amd64");
  EXPECT_EQ(list[0]["version"], "2.6.0");
  EXPECT_EQ(list[0]["size"], nullptr);
  EXPECT_EQ(list[0]["url"], "https://cdn.example/l");
  EXPECT_EQ(list[1]["platform"], "windows-amd64");

  // Nothing of this reaches other machines without an admin key.
  EXPECT_EQ(rawStatus("GET", "/admin/builds"), 403);
}

TEST_F(BuildsTest, WhatTheReleaseToolPublishesIsOfferedAndVerifies) {
  using ostrel::testing::ChildProcess;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), OSTREL_RELEASE_BIN);
    ChildProcess p(args, ostrel::testing::baseEnv({}), root);
    EXPECT_EQ(p.waitExit(60s).value_or(-1), 0) << p.err();
    return p.out();
  };
  std::string pub = run({"keygen", "--private", (root / "k.pem").string(), "--public", (root / "k.pub").string()});
  pub = pub.substr(0, pub.find('\n'));
  SentinelMarkers m = versionSentinelMarkers();
  std::string build = ostrel::testing::peAmd64Header() + std::string(70000, '\x90') + m.prefix + "2.7.0" + m.suffix + std::string(300, '\0');
  ASSERT_TRUE(writeFileAtomic(root / "ostrel-player.exe", build));
  run({"publish", "--platform", "windows-amd64", "--key", (root / "k.pem").string(), "--builds", builds().string(),
       (root / "ostrel-player.exe").string()});

  start();
  std::string token = pairDevice("screen-1");
  Json offer = check(token, "2.6.3", "windows-amd64");
  ASSERT_EQ(offer["updateAvailable"], true) << offer;
  EXPECT_EQ(offer["version"], "2.7.0");
  std::string url = offer["url"].get<std::string>();
  ASSERT_EQ(url, base + "/builds/windows-amd64/ostrel-player-2.7.0.exe");

  // What the player does with it: fetch, compare the hash, check the signature.
  auto file = get(url.substr(base.size()));
  ASSERT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == build);
  EXPECT_EQ(offer["sha256"], sha256Hex(file.body));
  EXPECT_TRUE(verifyUpdateSignatureWithKey(pub, file.body, offer["signature"].get<std::string>()));

  Json list = admin("GET", "builds").json()["builds"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], build.size());
  EXPECT_EQ(check(token, "2.7.0", "windows-amd64"), noUpdate("2.7.0"));
}

}  // namespace
}  // namespace ostrel::service::testing

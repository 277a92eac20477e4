// ostrel-release run as a person runs it: key pair, signature, check,
// version, manifest and publish, each answer cross-checked with the player's
// own signature code.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "support/executable_headers.hpp"
#include "support/process.hpp"
#include "update/signature.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

const std::string kStart = std::string("OSTLVER") + "::";
const std::string kEnd = std::string("::") + "OSTLEND";

bool isLowerHex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

class ReleaseTool : public ::testing::Test {
protected:
  TempDir dir_{"release-tool"};

  ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), OSTREL_RELEASE_BIN);
    ChildProcess p(args, baseEnv({}), dir_.path());
    ToolRun r;
    auto st = p.waitExit(60s);
    EXPECT_TRUE(st) << "ostrel-release did not finish";
    r.status = st.value_or(-1);
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  fs::path file(const std::string& name) const { return dir_.path() / name; }

  // A stand-in for a build: the executable header (Windows unless told) and
  // a sentinel.
  fs::path writeBuild(const std::string& name, const std::string& version, const std::string& header = ostrel::testing::peAmd64Header()) {
    std::string b = header;
    for (int i = 0; i < 4000; ++i) b.push_back(static_cast<char>(i * 31 % 256));
    b += kStart + version + kEnd;
    b += std::string(500, '\0');
    writeText(file(name), b);
    return file(name);
  }

  // keygen into name.pem / name.pub; the public key's hex.
  std::string keygen(const std::string& name) {
    ToolRun r = run({"keygen", "--private", file(name + ".pem").string(), "--public", file(name + ".pub").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string hex = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(isLowerHex(hex, 64)) << r.out;
    return hex;
  }
};

}  // namespace

TEST_F(ReleaseTool, KeygenSignVerifyVersionManifest) {
  // keygen: the private key in a new file of mode 0600, never on the output;
  // the public key printed and written as 64 hexadecimal digits.
  std::string pub = keygen("release");
  std::string pem = readAll(file("release.pem"));
  ASSERT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(fileMode(file("release.pem")), 0600u);
  EXPECT_EQ(readAll(file("release.pub")), pub + "\n");
  ToolRun again = run({"keygen", "--private", file("release.pem").string(), "--public", file("other.pub").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(readAll(file("release.pem")), pem) << "an existing key was overwritten";
  EXPECT_FALSE(fs::exists(file("other.pub")));

  // sign: 128 lower-case digits that the player's check accepts.
  fs::path build = writeBuild("ostrel-player.exe", "2.5.1");
  ToolRun s = run({"sign", "--key", file("release.pem").string(), build.string()});
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(s.out.back(), '\n');
  std::string sig = s.out.substr(0, s.out.size() - 1);
  ASSERT_TRUE(isLowerHex(sig, 128)) << s.out;
  EXPECT_TRUE(verifyUpdateSignatureFileWithKey(pub, build, sig));
  // Pure Ed25519 is deterministic: the same bytes, the same signature.
  EXPECT_EQ(run({"sign", "--key", file("release.pem").string(), build.string()}).out, s.out);

  // Nothing secret on any output.
  std::string keyBody = pem.substr(28, 40);
  for (const ToolRun& r : {again, s}) {
    EXPECT_EQ(r.out.find(keyBody), std::string::npos);
    EXPECT_EQ(r.err.find(keyBody), std::string::npos);
  }

  // verify, by key text and by key file; upper-case signatures too.
  ToolRun ok = run({"verify", "--public", pub, build.string(), sig});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "signature verified\n");
  EXPECT_EQ(run({"verify", "--public-file", file("release.pub").string(), build.string(), sig}).status, 0);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run({"verify", "--public", pub, build.string(), upper}).status, 0);

  // Another key, or a changed file, fails with the check's own text.
  std::string otherPub = keygen("other");
  ToolRun wrongKey = run({"verify", "--public", otherPub, build.string(), sig});
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_EQ(wrongKey.err, "ostrel-release: update signature verification failed\n");
  fs::path changed = writeBuild("changed.exe", "2.5.2");
  EXPECT_EQ(run({"verify", "--public", pub, changed.string(), sig}).err,
            "ostrel-release: update signature verification failed\n");
  EXPECT_EQ(run({"verify", "--public", pub, build.string(), sig.substr(2)}).err,
            "ostrel-release: malformed update signature\n");
  ToolRun gone = run({"verify", "--public", pub, file("gone.exe").string(), sig});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err.rfind("ostrel-release: read binary for signature verify: ", 0), 0u) << gone.err;

  // version: the sentinel's text; none is a failure.
  ToolRun v = run({"version", build.string()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "2.5.1\n");
  writeText(file("plain.bin"), "MZ no version here");
  ToolRun none = run({"version", file("plain.bin").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("carries no embedded version"), std::string::npos) << none.err;

  // manifest: what the service serves, signed, with the file's own facts.
  std::string url = "http://127.0.0.1:8080/media-files/ostrel-player-2.5.1.exe";
  ToolRun m = run({"manifest", "--platform", "windows-amd64", "--key", file("release.pem").string(), "--url", url,
               build.string(), "--out", file("manifest.json").string()});
  ASSERT_EQ(m.status, 0) << m.err;
  auto parsed = parseFirstJson(readAll(file("manifest.json")));
  ASSERT_TRUE(parsed) << readAll(file("manifest.json"));
  const Json& j = *parsed;
  std::string bytes = readAll(build);
  EXPECT_EQ(j.at("updateAvailable"), true);
  EXPECT_EQ(j.at("version"), "2.5.1");
  EXPECT_EQ(j.at("latestVersion"), "2.5.1");
  EXPECT_EQ(j.at("url"), url);
  EXPECT_EQ(j.at("sha256"), sha256Hex(bytes));
  EXPECT_EQ(j.at("size"), bytes.size());
  EXPECT_EQ(j.at("platform"), "windows-amd64");
  EXPECT_EQ(j.at("mandatory"), false);
  EXPECT_EQ(j.at("notes"), "");
  EXPECT_EQ(j.at("signature"), sig);
  EXPECT_TRUE(verifyUpdateSignatureWithKey(pub, bytes, j.at("signature").get<std::string>()));
}

TEST_F(ReleaseTool, VersionOfTheBuiltPlayer) {
  ToolRun v = run({"version", OSTREL_PLAYER_BIN});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, std::string(OSTREL_VERSION) + "\n");
}

TEST_F(ReleaseTool, RefusesWhatItCannotDoRight) {
  keygen("k");
  std::string key = file("k.pem").string();
  std::string gone = file("gone").string();
  fs::path build = writeBuild("p.exe", "1.0.0");
  writeText(file("noversion.exe"), ostrel::testing::peAmd64Header() + "and nothing else");
  // A signed 32-bit build would be just as unable to run.
  fs::path x86 = writeBuild("x86.exe", "9.0.0", ostrel::testing::peAmd64Header(0x14c));
  writeText(file("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string errHas;
  };
  const Case cases[] = {
      {"no command", {}, 2, "no command given"},
      {"unknown command", {"deploy"}, 2, "unknown command \"deploy\""},
      {"unknown option", {"sign", "--private", key, build.string()}, 2, "unknown option --private"},
      {"option without value", {"sign", build.string(), "--key"}, 2, "--key needs a value"},
      {"option twice", {"sign", "--key", key, "--key", key, build.string()}, 2, "--key is given twice"},
      {"sign without key", {"sign", build.string()}, 2, "sign needs --key"},
      {"sign with a non-key", {"sign", "--key", file("not-a-key.pem").string(), build.string()}, 1,
       "holds no PEM private key"},
      {"sign a missing file", {"sign", "--key", key, gone}, 1, "open " + gone},
      {"verify with both keys", {"verify", "--public", "ab", "--public-file", key, build.string(), "00"}, 2,
       "one of --public"},
      {"verify with an empty key", {"verify", "--public", " ", build.string(), "00"}, 2,
       "the public key is empty"},
      {"keygen into one file", {"keygen", "--private", file("same").string(), "--public", file("same").string()},
       2, "different files"},
      {"manifest for an unknown platform",
       {"manifest", "--platform", "mac", "--key", key, "--url", "http://x/p", build.string(), "--out",
        file("m.json").string()},
       2, "--platform must be"},
      {"manifest with a non-web address",
       {"manifest", "--platform", "windows-amd64", "--key", key, "--url", "file:///p.exe", build.string(), "--out",
        file("m.json").string()},
       2, "--url must be"},
      {"manifest of a Windows build for Linux",
       {"manifest", "--platform", "linux-amd64", "--key", key, "--url", "http://x/p", build.string(), "--out",
        file("m.json").string()},
       1, "is not an executable for linux-amd64"},
      {"manifest of a build without version",
       {"manifest", "--platform", "windows-amd64", "--key", key, "--url", "http://x/p",
        file("noversion.exe").string(), "--out", file("m.json").string()},
       1, "carries no embedded version"},
      {"publish without --builds", {"publish", "--platform", "windows-amd64", "--key", key, build.string()}, 2,
       "publish needs --platform, --key and --builds"},
      {"publish for an unknown platform",
       {"publish", "--platform", "windows", "--key", key, "--builds", file("builds").string(), build.string()}, 2,
       "--platform must be"},
      {"publish two files",
       {"publish", "--platform", "windows-amd64", "--key", key, "--builds", file("builds").string(), build.string(),
        build.string()},
       2, "exactly one FILE"},
      {"publish a Windows build for Linux",
       {"publish", "--platform", "linux-amd64", "--key", key, "--builds", file("builds").string(), build.string()}, 1,
       "is not an executable for linux-amd64"},
      {"publish a 32-bit Windows build",
       {"publish", "--platform", "windows-amd64", "--key", key, "--builds", file("builds").string(), x86.string()},
       1, "is not an executable for windows-amd64 (build is not a windows-amd64 program)"},
      {"manifest of a Linux build for Windows",
       {"manifest", "--platform", "windows-amd64", "--key", key, "--url", "http://x/p",
        writeBuild("linux-build", "9.0.0", ostrel::testing::elfAmd64Header()).string(), "--out",
        file("m.json").string()},
       1, "is not an executable for windows-amd64 (build is for linux-amd64, not windows-amd64)"},
      {"publish something that is no executable",
       {"publish", "--platform", "windows-amd64", "--key", key, "--builds", file("builds").string(),
        file("not-a-key.pem").string()},
       1, "is not an executable for windows-amd64"},
      {"publish a build without version",
       {"publish", "--platform", "windows-amd64", "--key", key, "--builds", file("builds").string(),
        file("noversion.exe").string()},
       1, "carries no embedded version"},
      {"publish with a non-key",
       {"publish", "--platform", "windows-amd64", "--key", file("not-a-key.pem").string(), "--builds",
        file("builds").string(), build.string()},
       1, "holds no PEM private key"},
      {"publish into a file", {"publish", "--platform", "windows-amd64", "--key", key, "--builds", key, build.string()},
       1, "create " + key + "/windows-amd64"},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.what << ": " << r.err;
    // Failures are one line; usage errors add the usage text after it.
    if (c.status == 1) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    } else {
      EXPECT_NE(r.err.find("usage: ostrel-release"), std::string::npos) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(file("m.json")));
  EXPECT_FALSE(fs::exists(file("same")));
  EXPECT_FALSE(fs::exists(file("builds")));
}

TEST_F(ReleaseTool, PublishPutsTheBuildWhereTheServiceOffersIt) {
  std::string pub = keygen("release");
  std::string key = file("release.pem").string();
  fs::path builds = file("builds");
  fs::path win = builds / "windows-amd64";

  fs::path build = writeBuild("ostrel-player.exe", "2.5.1");
  ToolRun p = run({"publish", "--platform", "windows-amd64", "--key", key, "--builds", builds.string(),
                   build.string()});
  ASSERT_EQ(p.status, 0) << p.err;
  fs::path published = win / "ostrel-player-2.5.1.exe";
  EXPECT_EQ(p.out, "published 2.5.1 (windows-amd64, " + std::to_string(fs::file_size(build)) + " bytes) as " +
                       published.string() + "; the service offers it at /builds/windows-amd64/ostrel-player-2.5.1.exe\n");
  std::string bytes = readAll(build);
  EXPECT_TRUE(readAll(published) == bytes) << "the published file differs";
  EXPECT_EQ(fileMode(published), 0755u);

  // The manifest has what manifest writes, the address on the service.
  auto parsed = parseFirstJson(readAll(win / "manifest.json"));
  ASSERT_TRUE(parsed) << readAll(win / "manifest.json");
  Json j = *parsed;
  EXPECT_EQ(j, (Json{{"updateAvailable", true},
                     {"version", "2.5.1"},
                     {"latestVersion", "2.5.1"},
                     {"url", "/builds/windows-amd64/ostrel-player-2.5.1.exe"},
                     {"sha256", sha256Hex(bytes)},
                     {"signature", j.value("signature", "")},
                     {"mandatory", false},
                     {"notes", ""},
                     {"platform", "windows-amd64"},
                     {"size", bytes.size()}}));
  std::string sig = j.value("signature", "");
  ASSERT_TRUE(isLowerHex(sig, 128)) << sig;
  // The same signature sign gives, and one the check accepts on the copy.
  EXPECT_EQ(run({"sign", "--key", key, build.string()}).out, sig + "\n");
  ToolRun v = run({"verify", "--public", pub, published.string(), sig});
  EXPECT_EQ(v.status, 0) << v.err;

  // A newer version replaces the manifest; the earlier file stays for players
  // that are fetching it. A Linux build has no ".exe" and a version with
  // odd characters a file name without them.
  fs::path newer = writeBuild("newer.exe", "2.6.0");
  ASSERT_EQ(run({"publish", "--platform", "windows-amd64", "--key", key, "--builds", builds.string(), newer.string()})
                .status,
            0);
  Json m2 = *parseFirstJson(readAll(win / "manifest.json"));
  EXPECT_EQ(m2["version"], "2.6.0");
  EXPECT_EQ(m2["url"], "/builds/windows-amd64/ostrel-player-2.6.0.exe");
  EXPECT_EQ(m2["sha256"], sha256Hex(readAll(newer)));
  EXPECT_TRUE(readAll(win / "ostrel-player-2.6.0.exe") == readAll(newer));
  EXPECT_TRUE(fs::exists(published));
  fs::path linux = writeBuild("ostrel-player", "3.0 beta/1", ostrel::testing::elfAmd64Header());
  ToolRun l = run({"publish", "--platform", "linux-amd64", "--key", key, "--builds", builds.string(), linux.string()});
  ASSERT_EQ(l.status, 0) << l.err;
  Json lm = *parseFirstJson(readAll(builds / "linux-amd64" / "manifest.json"));
  EXPECT_EQ(lm["version"], "3.0 beta/1");
  EXPECT_EQ(lm["url"], "/builds/linux-amd64/ostrel-player-3.0beta1");
  EXPECT_TRUE(readAll(builds / "linux-amd64" / "ostrel-player-3.0beta1") == readAll(linux));
  EXPECT_EQ(run({"verify", "--public", pub, (builds / "linux-amd64" / "ostrel-player-3.0beta1").string(),
                 lm["signature"].get<std::string>()})
                .status,
            0);

  // An older version would only hide the newer build: refused, nothing
  // changed. The same version again (a rebuild) is taken.
  std::string before = readAll(win / "manifest.json");
  fs::path older = writeBuild("older.exe", "2.5.9");
  ToolRun o = run({"publish", "--platform", "windows-amd64", "--key", key, "--builds", builds.string(), older.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("offers 2.6.0, newer than 2.5.9"), std::string::npos) << o.err;
  EXPECT_EQ(readAll(win / "manifest.json"), before);
  EXPECT_FALSE(fs::exists(win / "ostrel-player-2.5.9.exe"));
  fs::path rebuild = writeBuild("rebuild.exe", "2.6.0");
  writeText(rebuild, readAll(rebuild) + "rebuilt");
  ASSERT_EQ(run({"publish", "--platform", "windows-amd64", "--key", key, "--builds", builds.string(),
                 rebuild.string()})
                .status,
            0);
  EXPECT_EQ(parseFirstJson(readAll(win / "manifest.json"))->at("sha256"), sha256Hex(readAll(rebuild)));

  // Only the builds and manifests: no temporary file left, and the key on no
  // output.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(builds))
    names.push_back(fs::relative(e.path(), builds).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linux-amd64", "linux-amd64/manifest.json",
                                             "linux-amd64/ostrel-player-3.0beta1", "windows-amd64",
                                             "windows-amd64/manifest.json", "windows-amd64/ostrel-player-2.5.1.exe",
                                             "windows-amd64/ostrel-player-2.6.0.exe"}));
  std::string keyBody = readAll(file("release.pem")).substr(28, 40);
  for (const ToolRun& r : {p, l, o}) {
    EXPECT_EQ(r.out.find(keyBody), std::string::npos);
    EXPECT_EQ(r.err.find(keyBody), std::string::npos);
  }
}

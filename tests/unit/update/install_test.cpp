#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"
#include "update_fixture.hpp"
#include "support/results.hpp"

using namespace ostrel;
using ostrel::testing::FakeService;
using ostrel::testing::TempDir;
using ostrel::testing::hashOf;
using ostrel::testing::fakeBuild;
using ostrel::testing::signPinned;
namespace fs = std::filesystem;

namespace {

using ostrel::testing::errorText;


InstallOptions quietAt(const std::string& running) {
  InstallOptions o;
  o.runningVersion = running;
  o.download.say = nullptr;
  return o;
}

// An install folder holding the running build, and a service that offers files.
struct InstallFixture {
  TempDir dir{"install"};
  fs::path exe = dir.path() / "app" / "ostrel-player";
  FakeService cdn;
  std::string running = fakeBuild("1.0.0");

  InstallFixture() {
    fs::create_directories(exe.parent_path());
    EXPECT_TRUE(writeFileAtomic(exe, running, 0750));
  }
  std::string offer(const std::string& path, const std::string& bytes) {
    cdn.script(path, {{200, bytes, "application/octet-stream"}});
    return cdn.url() + path;
  }
};

}  // namespace

TEST(InstallInPlace, SwapsTheExecutableAndKeepsThePreviousOne) {
  InstallFixture f;
  const std::string next = fakeBuild("1.1.0");
  auto url = f.offer("/b", next);
  ASSERT_EQ(errorText(applyUpdateAt(f.exe, url, sha256Hex(next), signPinned(next), quietAt("1.0.0"))), "");
  EXPECT_EQ(hashOf(f.exe), sha256Hex(next));
  EXPECT_EQ(hashOf(f.exe.string() + ".old"), sha256Hex(f.running));
  EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player", "ostrel-player.old"}));
#ifndef _WIN32
  // The new file runs like the one it replaced.
  EXPECT_EQ(fs::status(f.exe).permissions() & fs::perms::all, fs::perms(0750));
#endif
  // The next start removes the previous build; a second removal is harmless.
  cleanupOldBinary(f.exe);
  cleanupOldBinary(f.exe);
  EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player"}));
}

// Each refusal names its reason, leaves the running build as it was and
// nothing else in its folder.
TEST(InstallInPlace, RefusalsLeaveTheRunningBuildAlone) {
  InstallFixture f;
  const std::string next = fakeBuild("1.1.0");
  std::string flipped = next;
  flipped[flipped.find(ostrel::testing::kSentinelStart) + 10] ^= 0x01;  // inside the sentinel
  std::string upper = sha256Hex(next);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string older = fakeBuild("0.9.0");
  const std::string same = fakeBuild("1.0.0", 7);
  const std::string unversioned = std::string("\x7f" "ELF") + std::string(5000, 'u');

  struct Case {
    std::string what, bytes, sha, sig, want;
  } cases[] = {
      {"signed with another key", next, sha256Hex(next), ostrel::testing::signWith(ostrel::testing::strangerKey(), next),
       "signature verify: update signature verification failed"},
      {"one bit flipped in the sentinel", flipped, sha256Hex(flipped), signPinned(next),
       "signature verify: update signature verification failed"},
      {"no signature", next, sha256Hex(next), "",
       "signature verify: update signature required (public key pinned) but none provided"},
      {"hash of another build", next, sha256Hex(older), signPinned(next),
       "sha256 mismatch: got " + sha256Hex(next) + " want " + sha256Hex(older)},
      {"upper-case hash", next, upper, signPinned(next), "sha256 mismatch: got " + sha256Hex(next) + " want " + upper},
      {"older build, genuinely signed", older, sha256Hex(older), signPinned(older),
       "downloaded build is 0.9.0, not newer than the running 1.0.0 (anti-downgrade)"},
      {"same version, new bytes", same, sha256Hex(same), signPinned(same),
       "downloaded build is 1.0.0, not newer than the running 1.0.0 (anti-downgrade)"},
      {"no version inside", unversioned, sha256Hex(unversioned), signPinned(unversioned),
       "downloaded build carries no embedded version"},
  };
  for (const auto& c : cases) {
    auto url = f.offer("/b", c.bytes);
    EXPECT_EQ(errorText(applyUpdateAt(f.exe, url, c.sha, c.sig, quietAt("1.0.0"))), c.want) << c.what;
    EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running)) << c.what;
    EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player"})) << c.what;
  }
  auto missing = applyUpdateAt(f.exe, f.cdn.url() + "/nothing-here", sha256Hex(next), signPinned(next),
                               quietAt("1.0.0"));
  EXPECT_EQ(errorText(missing), "download status 500 Internal Server Error");
  EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player"}));
}

TEST(InstallStaging, VerifiedBuildAndMarkerWaitForTheGuardian) {
  InstallFixture f;
  const std::string next = fakeBuild("1.2.0");
  auto url = f.offer("/b", next);
  auto staging = f.dir.path() / "data" / "staging";
  std::string upper = sha256Hex(next);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string sig = signPinned(next);

  // The hash may come in either case here; the marker holds it in lower case.
  auto r = stageUpdateForGuardian(staging, url, upper, sig, "../1.2.0 final", quietAt("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isStagedForGuardian(r.error()));
  EXPECT_EQ(r.error().message(), "update staged for the SYSTEM guardian to install");
  EXPECT_FALSE(isStagedForGuardian(Error("update staged for the SYSTEM guardian to install")));

  const std::string name = stagedFileName("../1.2.0 final");
#ifdef _WIN32
  EXPECT_EQ(name, "ostrel-player...1.2.0final.exe");
#else
  EXPECT_EQ(name, "ostrel-player...1.2.0final");
#endif
  EXPECT_EQ(ostrel::testing::folderEntries(staging), (std::vector<std::string>{name, "pending-update.json"}));
  EXPECT_EQ(hashOf(staging / name), sha256Hex(next));
  auto marker = readFile(staging / "pending-update.json");
  ASSERT_TRUE(marker);
  const std::string full = fs::absolute(staging / name).string();
  EXPECT_EQ(*marker, "{\n  \"version\": \"../1.2.0 final\",\n  \"sha256\": \"" + sha256Hex(next) +
                         "\",\n  \"signature\": \"" + sig + "\",\n  \"stagedFile\": " + Json(full).dump() + "\n}");
  auto decoded = decodePendingUpdate(*marker);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->stagedFile, full);
  EXPECT_EQ(decoded->version, "../1.2.0 final");
  EXPECT_FALSE(decodePendingUpdate("not json"));
  EXPECT_FALSE(decodePendingUpdate(R"({"version": 3})"));
}

TEST(InstallStaging, RefusedBuildLeavesNoFileAndNoMarker) {
  InstallFixture f;
  const std::string next = fakeBuild("1.2.0");
  auto url = f.offer("/b", next);
  auto staging = f.dir.path() / "staging";
  auto r = stageUpdateForGuardian(staging, url, sha256Hex(next),
                                  ostrel::testing::signWith(ostrel::testing::strangerKey(), next), "1.2.0",
                                  quietAt("1.0.0"));
  EXPECT_EQ(errorText(r), "signature verify: update signature verification failed");
  EXPECT_TRUE(ostrel::testing::folderEntries(staging).empty());

  // A folder that cannot be made is named as such.
  ASSERT_TRUE(writeFileAtomic(f.dir.path() / "plain-file", "x"));
  auto blocked = stageUpdateForGuardian(f.dir.path() / "plain-file" / "staging", url, sha256Hex(next),
                                        signPinned(next), "1.2.0", quietAt("1.0.0"));
  EXPECT_EQ(errorText(blocked).rfind("create staging dir: ", 0), 0u) << errorText(blocked);
}

TEST(InstallChoice, WritableFolderSwapsOtherwiseStages) {
  TempDir dir("choice");
  EXPECT_TRUE(dirWritable(dir.path()));
  EXPECT_TRUE(ostrel::testing::folderEntries(dir.path()).empty());  // the probe is gone
  EXPECT_FALSE(dirWritable(dir.path() / "missing"));
  EXPECT_TRUE(guardianStagingDir(dir.path() / "ostrel-player", dir.path() / "staging").empty());
#ifndef _WIN32
  // Nobody, root included, creates files in /proc.
  EXPECT_FALSE(dirWritable("/proc"));
  EXPECT_EQ(guardianStagingDir("/proc/ostrel-player", dir.path() / "staging"), dir.path() / "staging");
#endif

  InstallFixture f;
  const std::string next = fakeBuild("2.0.0");
  auto url = f.offer("/b", next);
  ASSERT_EQ(errorText(applyUpdate(f.exe, f.dir.path() / "staging", url, sha256Hex(next), signPinned(next), "2.0.0",
                                  quietAt("1.0.0"))),
            "");
  EXPECT_EQ(hashOf(f.exe), sha256Hex(next));
  EXPECT_FALSE(fs::exists(f.dir.path() / "staging"));
  EXPECT_EQ(errorText(applyUpdate("", f.dir.path() / "staging", url, sha256Hex(next), signPinned(next), "2.0.0",
                                  quietAt("1.0.0")))
                .rfind("locate executable: ", 0),
            0u);
}

#ifndef _WIN32
TEST(InstallChoice, LinkToTheExecutableIsFollowedToTheRealFile) {
  InstallFixture f;
  auto link = f.dir.path() / "ostrel-player-link";
  fs::create_symlink(f.exe, link);
  const std::string next = fakeBuild("2.0.0");
  auto url = f.offer("/b", next);
  ASSERT_EQ(errorText(applyUpdate(link, f.dir.path() / "staging", url, sha256Hex(next), signPinned(next), "2.0.0",
                                  quietAt("1.0.0"))),
            "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(hashOf(f.exe), sha256Hex(next));
}
#endif

// A build genuinely signed with the release key but made for the other
// system is refused before anything is swapped or staged: the key signs
// both systems' builds.
TEST(InstallPlatform, SignedBuildForTheOtherSystemIsRefusedBeforeTheSwap) {
  InstallFixture f;
  const std::string other = fakeBuild("1.1.0", 0, ostrel::testing::otherHeader());
#ifdef _WIN32
  const std::string want = "build is for linux-amd64, not windows-amd64";
#else
  const std::string want = "build is for windows-amd64, not linux-amd64";
#endif
  auto url = f.offer("/b", other);
  InstallReport report;
  InstallOptions o = quietAt("1.0.0");
  o.report = &report;
  EXPECT_EQ(errorText(applyUpdateAt(f.exe, url, sha256Hex(other), signPinned(other), o)), want);
  EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));
  EXPECT_EQ(ostrel::testing::folderEntries(f.exe.parent_path()), (std::vector<std::string>{"ostrel-player"}));
  EXPECT_EQ(report.verifiedVersion, "1.1.0");

  auto staging = f.dir.path() / "staging";
  EXPECT_EQ(errorText(stageUpdateForGuardian(staging, url, sha256Hex(other), signPinned(other), "1.1.0",
                                             quietAt("1.0.0"))),
            want);
  EXPECT_TRUE(ostrel::testing::folderEntries(staging).empty());
}

// A player without a key cannot tell a genuine build from a forged one: it
// fetches nothing and installs nothing, unless the development switch is on.
TEST(InstallKey, WithoutAKeyNothingIsInstalledUnlessTheSwitchSaysSo) {
  InstallFixture f;
  const std::string next = fakeBuild("1.1.0");
  auto url = f.offer("/b", next);
  InstallOptions noKey = quietAt("1.0.0");
  noKey.keyHex.clear();
  const std::string refusal = "no update key is built into this player; refusing to install an unverifiable build";
  EXPECT_EQ(errorText(applyUpdateAt(f.exe, url, sha256Hex(next), "", noKey)), refusal);
  auto staging = f.dir.path() / "staging";
  EXPECT_EQ(errorText(stageUpdateForGuardian(staging, url, sha256Hex(next), "", "1.1.0", noKey)), refusal);
  EXPECT_TRUE(f.cdn.seen("/b").empty()) << "a player without a key downloaded a build";
  EXPECT_EQ(hashOf(f.exe), sha256Hex(f.running));
  EXPECT_FALSE(fs::exists(staging / "pending-update.json"));

  // The switch of a development build: the unsigned build goes in, but the
  // other checks still hold.
  InstallOptions dev = noKey;
  dev.unsignedAllowed = true;
  const std::string older = fakeBuild("0.9.0");
  auto olderUrl = f.offer("/old", older);
  EXPECT_EQ(errorText(applyUpdateAt(f.exe, olderUrl, sha256Hex(older), "", dev)),
            "downloaded build is 0.9.0, not newer than the running 1.0.0 (anti-downgrade)");
  EXPECT_EQ(errorText(applyUpdateAt(f.exe, url, sha256Hex(next), "", dev)), "");
  EXPECT_EQ(hashOf(f.exe), sha256Hex(next));

  // A build with a key ignores the switch.
  InstallFixture g;
  auto url2 = g.offer("/b", next);
  InstallOptions keyed = quietAt("1.0.0");
  keyed.unsignedAllowed = true;
  EXPECT_EQ(errorText(applyUpdateAt(g.exe, url2, sha256Hex(next), "", keyed)),
            "signature verify: update signature required (public key pinned) but none provided");
  EXPECT_EQ(hashOf(g.exe), sha256Hex(g.running));
}

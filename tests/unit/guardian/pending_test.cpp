#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "guardian/pending.hpp"
#include "support/process.hpp"
#include "unit/update/update_fixture.hpp"
#include "update/install.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
using ostrel::testing::readAll;
using ostrel::testing::writeText;
using ostrel::testing::fakeBuild;
using ostrel::testing::hashOf;
using ostrel::testing::signPinned;
namespace fs = std::filesystem;

namespace {

// A machine with the installed player 1.0.0, the guardian's locked work
// folder, and whatever the player staged.
struct Machine {
  TempDir dir{"pending"};
  GuardianPaths paths{dir.path() / "OstrelPlayer"};
  fs::path target = dir.path() / "app" / "ostrel-player";
  std::string running = fakeBuild("1.0.0");
  std::vector<std::string> logged;
  int bounces = 0;
  std::string pinnedKey = std::string(buildUpdateKeyHex());

  Machine() {
    fs::create_directories(paths.ostrelStagingDir());
    fs::create_directories(paths.guardianWorkDir());
    fs::create_directories(target.parent_path());
    EXPECT_TRUE(writeFileAtomic(target, running, 0755));
  }
  fs::path staged(const std::string& name = "ostrel-player.1.1.0") { return paths.ostrelStagingDir() / name; }
  // Stages bytes under a marker; what the marker says can be changed by the caller.
  PendingUpdate stage(const std::string& bytes, const std::string& version, fs::path file = {}) {
    if (file.empty()) file = staged();
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(writeFileAtomic(file, bytes));
    return PendingUpdate{version, sha256Hex(bytes), signPinned(bytes), file.string()};
  }
  void mark(const PendingUpdate& m) {
    EXPECT_TRUE(writeFileAtomic(paths.ostrelStagingDir() / kPendingUpdateFile, encodePendingUpdate(m)));
  }
  void run() {
    applyPendingUpdate(PendingInstall{
        .paths = paths,
        .target = target,
        .runningVersion = "1.0.0",
        .pinnedKey = pinnedKey,
        .log = [this](const std::string& l) { logged.push_back(l); },
        .bounce = [this] { ++bounces; },
        .sleep = [](std::chrono::milliseconds) {},
    });
  }
  bool markerKept() { return fs::exists(paths.ostrelStagingDir() / kPendingUpdateFile); }
  bool untouched() { return hashOf(target) == sha256Hex(running) && !fs::exists(target.string() + ".old"); }
  std::vector<std::string> workEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(paths.guardianWorkDir())) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST(PendingUpdate, VerifiedBuildIsInstalledAndThePlayerBounced) {
  Machine m;
  const std::string next = fakeBuild("1.1.0");
  auto marker = m.stage(next, "1.1.0");
  // Either letter case of the hash is the same hash.
  std::transform(marker.sha256.begin(), marker.sha256.end(), marker.sha256.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  m.mark(marker);
  m.run();
  EXPECT_EQ(m.logged, (std::vector<std::string>{"installed 1.1.0 into " + m.target.string()}));
  EXPECT_EQ(hashOf(m.target), sha256Hex(next));
  EXPECT_EQ(hashOf(m.target.string() + ".old"), sha256Hex(m.running));
#ifndef _WIN32
  EXPECT_EQ(ostrel::testing::fileMode(m.target), 0755u);
#endif
  EXPECT_EQ(m.bounces, 1);
  EXPECT_EQ(readGuardianState(m.paths).lastAppliedVersion, "1.1.0");
  EXPECT_FALSE(m.markerKept());
  EXPECT_FALSE(fs::exists(m.staged()));
  // The guardian's own copy is gone; only its state stays.
  EXPECT_EQ(m.workEntries(), (std::vector<std::string>{"guardian-state.json"}));

  // Nothing staged: nothing said.
  m.logged.clear();
  m.run();
  EXPECT_TRUE(m.logged.empty());
}

#ifdef __linux__
// A separate /var: the work folder and the install folder on two file
// systems, where a rename between them cannot work.
TEST(PendingUpdate, AnInstallFolderOnAnotherFileSystemStillGetsTheBuild) {
  struct stat tmp {}, shm {};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      tmp.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  Machine m;
  const fs::path other = fs::path("/dev/shm") / m.dir.path().filename();
  fs::create_directories(other);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } cleanup{other};
  m.target = other / "ostrel-player";
  ASSERT_TRUE(writeFileAtomic(m.target, m.running, 0755));
  const std::string next = fakeBuild("1.1.0");
  m.mark(m.stage(next, "1.1.0"));
  m.run();
  EXPECT_EQ(m.logged, (std::vector<std::string>{"installed 1.1.0 into " + m.target.string()}));
  EXPECT_EQ(hashOf(m.target), sha256Hex(next));
  EXPECT_EQ(ostrel::testing::fileMode(m.target), 0755u);
  EXPECT_FALSE(fs::exists(m.target.string() + ".incoming"));
  EXPECT_EQ(m.workEntries(), (std::vector<std::string>{"guardian-state.json"}));
  EXPECT_EQ(m.bounces, 1);
}
#endif

// Each refusal says why, discards the marker (and the staged file where it
// lies directly in the staging folder) and leaves the installed build alone.
TEST(PendingUpdate, RefusalsDiscardAndLeaveTheInstalledBuild) {
  const std::string next = fakeBuild("1.1.0");
  const std::string safety = "staged file failed path/reparse safety (";
  struct Case {
    std::string what;
    std::function<PendingUpdate(Machine&)> prepare;
    std::string wantPrefix;
    bool stagedFileStays;  // outside the staging folder: never deleted
  } cases[] = {
      {"outside the staging folder", [&](Machine& m) { return m.stage(next, "1.1.0", m.dir.path() / "elsewhere" / "b"); },
       safety, true},
      {"in the work folder", [&](Machine& m) { return m.stage(next, "1.1.0", m.paths.guardianWorkDir() / "b"); },
       safety, true},
      {"in a subfolder", [&](Machine& m) { return m.stage(next, "1.1.0", m.paths.ostrelStagingDir() / "sub" / "b"); },
       safety, true},
#ifndef _WIN32
      // Links need rights a Windows test run does not have.
      {"a symbolic link",
       [&](Machine& m) {
         auto real = m.stage(next, "1.1.0", m.dir.path() / "real-build");
         fs::create_symlink(real.stagedFile, m.staged());
         real.stagedFile = m.staged().string();
         return real;
       },
       safety, false},
      {"a hard link",
       [&](Machine& m) {
         auto real = m.stage(next, "1.1.0", m.dir.path() / "real-build");
         fs::create_hard_link(real.stagedFile, m.staged());
         real.stagedFile = m.staged().string();
         return real;
       },
       safety, false},
#endif
      {"no file named", [&](Machine& m) { auto p = m.stage(next, "1.1.0"); p.stagedFile.clear(); return p; },
       safety, true},
      {"checksum of other bytes",
       [&](Machine& m) {
         auto p = m.stage(next, "1.1.0");
         p.sha256 = sha256Hex("other");
         return p;
       },
       "sha256 verify failed (got ", false},
      {"signed by a stranger",
       [&](Machine& m) {
         auto p = m.stage(next, "1.1.0");
         p.signature = ostrel::testing::signWith(ostrel::testing::strangerKey(), next);
         return p;
       },
       "signature verify failed (update signature verification failed); discarding", false},
      {"no version inside",
       [&](Machine& m) { return m.stage(std::string("\x7f" "ELF") + std::string(4000, 'v'), "1.1.0"); },
       "verified build carries no embedded version sentinel; refusing (cannot authenticate its version)", false},
      {"a downgrade", [&](Machine& m) { return m.stage(fakeBuild("0.9.0"), "0.9.0"); },
       "staged 0.9.0 not newer than running 1.0.0; refusing (anti-downgrade)", false},
      {"the same version, other bytes", [&](Machine& m) { return m.stage(fakeBuild("1.0.0", 5), "1.0.0"); },
       "staged 1.0.0 not newer than running 1.0.0; refusing (anti-downgrade)", false},
      {"already applied",
       [&](Machine& m) {
         writeGuardianState(m.paths, GuardianState{.lastAppliedVersion = "1.1.0"});
         return m.stage(next, "1.1.0");
       },
       "1.1.0 already applied by the guardian; discarding stale marker", false},
  };
  for (const auto& c : cases) {
    Machine m;
    PendingUpdate marker = c.prepare(m);
    m.mark(marker);
    m.run();
    ASSERT_FALSE(m.logged.empty()) << c.what;
    EXPECT_EQ(m.logged.back().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << m.logged.back();
    EXPECT_TRUE(m.untouched()) << c.what;
    EXPECT_FALSE(m.markerKept()) << c.what;
    EXPECT_EQ(m.bounces, 0) << c.what;
    if (!marker.stagedFile.empty()) {
      std::error_code ec;
      EXPECT_EQ(fs::exists(fs::symlink_status(marker.stagedFile, ec)), c.stagedFileStays) << c.what;
    }
  }
}

TEST(PendingUpdate, TheSignedVersionOverridesTheMarkers) {
  Machine m;
  // A genuine old build under a marker that claims a far higher version.
  auto marker = m.stage(fakeBuild("0.9.0"), "9.9.9");
  m.mark(marker);
  m.run();
  EXPECT_EQ(m.logged, (std::vector<std::string>{
                          "marker version \"9.9.9\" disagrees with the authenticated embedded version \"0.9.0\"; "
                          "using the embedded (signed) version",
                          "staged 0.9.0 not newer than running 1.0.0; refusing (anti-downgrade)"}));
  EXPECT_TRUE(m.untouched());

  // The other way round: a newer build under a wrong name is installed as what it is.
  Machine n;
  const std::string next = fakeBuild("1.2.0");
  n.mark(n.stage(next, "1.1.0"));
  n.run();
  ASSERT_EQ(n.logged.size(), 2u);
  EXPECT_EQ(n.logged[1], "installed 1.2.0 into " + n.target.string());
  EXPECT_EQ(readGuardianState(n.paths).lastAppliedVersion, "1.2.0");
}

TEST(PendingUpdate, WithoutAPinnedKeyNothingIsInstalled) {
  Machine m;
  m.pinnedKey.clear();
  m.mark(m.stage(fakeBuild("1.1.0"), "1.1.0"));
  m.run();
  ASSERT_EQ(m.logged.size(), 1u);
  EXPECT_EQ(m.logged[0].rfind("SECURITY: no pinned update public key in this build; refusing", 0), 0u);
  EXPECT_TRUE(m.untouched());
  EXPECT_FALSE(m.markerKept());
  EXPECT_FALSE(fs::exists(m.staged()));

  Machine bad;
  ASSERT_TRUE(writeFileAtomic(bad.paths.ostrelStagingDir() / kPendingUpdateFile, "{not json"));
  bad.run();
  EXPECT_EQ(bad.logged, std::vector<std::string>{"bad pending marker; discarding"});
  EXPECT_FALSE(bad.markerKept());
}

TEST(PendingUpdate, FailuresThatMayPassKeepTheMarker) {
  Machine m;
  const std::string next = fakeBuild("1.1.0");
  m.mark(m.stage(next, "1.1.0"));
  // The installed file has gone missing: nothing to move aside.
  fs::remove(m.target);
  m.run();
  ASSERT_FALSE(m.logged.empty());
  EXPECT_EQ(m.logged.back().rfind("cannot move current binary aside (", 0), 0u) << m.logged.back();
  EXPECT_TRUE(m.markerKept());
  EXPECT_TRUE(fs::exists(m.staged()));
  EXPECT_FALSE(fs::exists(m.paths.incomingPath()));

  // A stray file of the same name in the work folder is replaced, never written through.
  Machine n;
  n.mark(n.stage(next, "1.1.0"));
  ASSERT_TRUE(writeFileAtomic(n.paths.incomingPath(), "leftover"));
  n.run();
  EXPECT_EQ(hashOf(n.target), sha256Hex(next));
}

TEST(PendingUpdate, StagedFilesAreReadOnceWithinTheCap) {
  TempDir dir("readstaged");
  auto f = dir.path() / "b";
  ASSERT_TRUE(writeFileAtomic(f, std::string(100, 'x')));
  auto exact = readStagedFile(f, 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 100u);
  auto over = readStagedFile(f, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "staged file too large (100 bytes)");
  EXPECT_FALSE(readStagedFile(dir.path() / "missing"));
  auto folder = readStagedFile(dir.path());
  ASSERT_FALSE(folder);
#ifndef _WIN32
  // Windows does not open a folder as a file at all.
  EXPECT_EQ(folder.error().message(), "staged path is not a regular file");
#endif

#ifndef _WIN32
  // The real cap: a sparse file one byte over it is refused before any read.
  Machine m;
  fs::path big = m.staged();
  { std::FILE* out = std::fopen(big.string().c_str(), "wb"); ASSERT_NE(out, nullptr); std::fclose(out); }
  fs::resize_file(big, kStagedFileCap + 1);
  m.mark(PendingUpdate{"1.1.0", sha256Hex("x"), signPinned("x"), big.string()});
  m.run();
  EXPECT_EQ(m.logged, std::vector<std::string>{"cannot read staged file (staged file too large (536870913 bytes)); "
                                               "leaving marker for retry"});
  EXPECT_TRUE(m.markerKept());
#endif
}

TEST(PendingUpdate, GuardianOwnedFileIsNewAndPrivate) {
  TempDir dir("owned");
  auto f = dir.path() / "incoming";
  ASSERT_TRUE(writeGuardianOwnedFile(f, "verified bytes"));
  EXPECT_EQ(readFile(f).value_or(""), "verified bytes");
#ifndef _WIN32
  EXPECT_EQ(ostrel::testing::fileMode(f), 0600u);
  // Never through an existing name, a link included.
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(writeGuardianOwnedFile(dir.path() / "link", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
#endif
  EXPECT_FALSE(writeGuardianOwnedFile(f, "again"));
  EXPECT_EQ(readFile(f).value_or(""), "verified bytes");
}

// Where the previous build cannot keep its name while the new one comes
// (no hard links there, and always on Windows) it is moved aside: when
// putting the new build in place then fails, the previous one comes back
// from ".old" and the marker stays for the next pass; when even that fails
// six times, the box is reported as needing repair.
TEST(PendingUpdate, AFailedSwapRestoresThePreviousBuildAndKeepsTheMarker) {
  for (int restoreFailures : {0, 2, 6}) {
    SCOPED_TRACE(restoreFailures);
    Machine m;
    const std::string next = fakeBuild("1.1.0");
    m.mark(m.stage(next, "1.1.0"));
    const fs::path old = m.target.string() + ".old";
    int failedRestores = 0, waits = 0;
    PendingInstall in{
        .paths = m.paths,
        .target = m.target,
        .runningVersion = "1.0.0",
        .pinnedKey = m.pinnedKey,
        .log = [&](const std::string& l) { m.logged.push_back(l); },
        .bounce = [&] { ++m.bounces; },
        .sleep = [&](std::chrono::milliseconds d) {
          EXPECT_EQ(d, std::chrono::milliseconds(500));
          ++waits;
        },
        // The file system refuses the new build's name at the target, and
        // the way back the first restoreFailures times.
        .rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
          if (from == m.paths.incomingPath()) return std::make_error_code(std::errc::permission_denied);
          if (from == old && failedRestores < restoreFailures) {
            ++failedRestores;
            return std::make_error_code(std::errc::device_or_resource_busy);
          }
          std::error_code ec;
          fs::rename(from, to, ec);
          return ec;
        },
        .linkAside = [](const fs::path&, const fs::path&) { return false; },
    };
    applyPendingUpdate(in);
    ASSERT_GE(m.logged.size(), 2u);
    EXPECT_EQ(m.logged[0], "install rename failed (" + std::make_error_code(std::errc::permission_denied).message() +
                               "); restoring previous binary");
    EXPECT_TRUE(m.markerKept());
    EXPECT_TRUE(fs::exists(m.staged()));
    EXPECT_EQ(m.bounces, 0);
    EXPECT_EQ(readGuardianState(m.paths).lastAppliedVersion, "");
    EXPECT_FALSE(fs::exists(m.paths.incomingPath()));
    if (restoreFailures < 6) {
      EXPECT_EQ(m.logged[1], "restored previous binary to " + m.target.string());
      EXPECT_EQ(hashOf(m.target), sha256Hex(m.running));
      EXPECT_FALSE(fs::exists(old));
      EXPECT_EQ(waits, restoreFailures);
    } else {
      EXPECT_EQ(m.logged[1], "CRITICAL: could not restore the previous binary to " + m.target.string() + " from " +
                                 old.string() + "; the box may need manual repair");
      EXPECT_FALSE(fs::exists(m.target));
      EXPECT_EQ(hashOf(old), sha256Hex(m.running));
      EXPECT_EQ(waits, 5);
    }
  }
}

#ifndef _WIN32
// Here the previous build keeps its name until the new one, already
// runnable by the player's account, takes it in one rename: at no step of
// the install is the target missing or closed to the player, so a pass cut
// short anywhere leaves a program that starts. A rename that fails leaves
// the previous build where it was.
TEST(PendingUpdate, TheTargetIsAWholeRunnableProgramAtEveryStep) {
  for (bool renameFails : {false, true}) {
    SCOPED_TRACE(renameFails);
    Machine m;
    const std::string next = fakeBuild("1.1.0");
    m.mark(m.stage(next, "1.1.0"));
    std::vector<std::string> seen;  // the target at each rename: its hash and mode
    PendingInstall in{
        .paths = m.paths,
        .target = m.target,
        .runningVersion = "1.0.0",
        .pinnedKey = m.pinnedKey,
        .log = [&](const std::string& l) { m.logged.push_back(l); },
        .bounce = [&] { ++m.bounces; },
        .sleep = [](std::chrono::milliseconds) {},
        .rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
          auto mode = fs::exists(to) ? ostrel::testing::fileMode(to) : std::nullopt;
          seen.push_back(from.filename().string() + " over " + hashOf(to) + " " + std::to_string(mode.value_or(0)) +
                         " incoming mode " + std::to_string(ostrel::testing::fileMode(from).value_or(0)));
          if (renameFails) return std::make_error_code(std::errc::permission_denied);
          std::error_code ec;
          fs::rename(from, to, ec);
          return ec;
        },
    };
    applyPendingUpdate(in);
    // One rename only, of the guardian's runnable copy over the running build.
    EXPECT_EQ(seen, std::vector<std::string>{"incoming over " + sha256Hex(m.running) + " " + std::to_string(0755) +
                                             " incoming mode " + std::to_string(0755)});
    EXPECT_EQ(hashOf(m.target.string() + ".old"), sha256Hex(m.running));
    EXPECT_EQ(ostrel::testing::fileMode(m.target), 0755u);
    if (renameFails) {
      EXPECT_EQ(m.logged, (std::vector<std::string>{"install rename failed (" +
                                                    std::make_error_code(std::errc::permission_denied).message() +
                                                    "); restoring previous binary"}));
      EXPECT_EQ(hashOf(m.target), sha256Hex(m.running));
      EXPECT_TRUE(m.markerKept());
      EXPECT_EQ(m.bounces, 0);
    } else {
      EXPECT_EQ(m.logged, (std::vector<std::string>{"installed 1.1.0 into " + m.target.string()}));
      EXPECT_EQ(hashOf(m.target), sha256Hex(next));
      EXPECT_EQ(m.bounces, 1);
    }
    EXPECT_FALSE(fs::exists(m.paths.incomingPath()));
  }
}

// A look-alike of the staging folder that differs only in letter case is
// another folder here, which anybody in the player's group may make, a link
// to anywhere included. Nothing it leads to is ever read or deleted, with a
// pinned key or without one.
TEST(PendingUpdate, AStagingLookAlikeLeadsNowhere) {
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey);
    Machine m;
    if (!withKey) m.pinnedKey.clear();
    const fs::path scratch = m.dir.path() / "scratch";
    fs::create_directories(scratch);
    writeText(scratch / "victim", "precious");
    fs::create_directory_symlink(scratch, m.paths.data / "STAGING");
    auto marker = m.stage(fakeBuild("1.1.0"), "1.1.0");
    marker.stagedFile = (m.paths.data / "STAGING" / "victim").string();
    m.mark(marker);
    m.run();
    EXPECT_EQ(readAll(scratch / "victim"), "precious");
    EXPECT_FALSE(m.markerKept());
    EXPECT_TRUE(m.untouched());
    ASSERT_FALSE(m.logged.empty());
    if (withKey) {
      EXPECT_EQ(m.logged.back(), "staged file failed path/reparse safety (" + quote(marker.stagedFile) +
                                     "); discarding");
    }
  }
}

// The staging folder must be the guardian's: a link in its place, or a
// folder anybody may write, is not used at all; nothing in it is touched.
TEST(PendingUpdate, AStagingFolderThatIsNotOursIsLeftAlone) {
  {
    Machine m;
    m.mark(m.stage(fakeBuild("1.1.0"), "1.1.0"));
    fs::permissions(m.paths.ostrelStagingDir(), fs::perms(0777));
    m.run();
    ASSERT_EQ(m.logged.size(), 1u);
    EXPECT_EQ(m.logged[0].rfind("staging folder failed owner/mode safety (", 0), 0u) << m.logged[0];
    EXPECT_NE(m.logged[0].find("mode 0777"), std::string::npos) << m.logged[0];
    EXPECT_TRUE(m.markerKept());
    EXPECT_TRUE(fs::exists(m.staged()));
    EXPECT_TRUE(m.untouched());
    // With nothing staged there, it says nothing.
    fs::remove(m.paths.ostrelStagingDir() / kPendingUpdateFile);
    m.logged.clear();
    m.run();
    EXPECT_TRUE(m.logged.empty());
  }
  if (::geteuid() == 0) {
    Machine m;
    m.mark(m.stage(fakeBuild("1.1.0"), "1.1.0"));
    ASSERT_EQ(::chown(m.paths.ostrelStagingDir().c_str(), 65534, 65534), 0);
    m.run();
    ASSERT_EQ(m.logged.size(), 1u);
    EXPECT_NE(m.logged[0].find("owned by uid 65534"), std::string::npos) << m.logged[0];
    EXPECT_TRUE(m.markerKept());
    EXPECT_TRUE(m.untouched());
  }
  {
    Machine m;
    const fs::path elsewhere = m.dir.path() / "elsewhere";
    fs::rename(m.paths.ostrelStagingDir(), elsewhere);
    fs::create_directory_symlink(elsewhere, m.paths.ostrelStagingDir());
    auto marker = m.stage(fakeBuild("1.1.0"), "1.1.0", elsewhere / "ostrel-player.1.1.0");
    marker.stagedFile = m.staged().string();
    ASSERT_TRUE(writeFileAtomic(elsewhere / kPendingUpdateFile, encodePendingUpdate(marker)));
    m.run();
    ASSERT_EQ(m.logged.size(), 1u);
    EXPECT_EQ(m.logged[0].rfind("staging folder unusable (", 0), 0u) << m.logged[0];
    EXPECT_TRUE(fs::exists(elsewhere / kPendingUpdateFile));
    EXPECT_TRUE(fs::exists(elsewhere / "ostrel-player.1.1.0"));
    EXPECT_TRUE(m.untouched());
  }
}

// A marker that is a pipe nobody writes, or a link to an endless device,
// neither stalls the pass nor makes it read without end: it reads as no
// marker at all.
TEST(PendingUpdate, AMarkerThatIsAPipeOrADeviceReadsAsNone) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind == 0 ? "pipe" : "link to /dev/zero");
    Machine m;
    const fs::path marker = m.paths.ostrelStagingDir() / kPendingUpdateFile;
    if (kind == 0) ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
    else fs::create_symlink("/dev/zero", marker);
    auto done = std::async(std::launch::async, [&] { m.run(); });
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the pass is stuck on the marker";
    if (!finished && kind == 0) {
      // Let a reader stuck in open() go, so that the test can end.
      int fd = ::open(marker.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    done.wait();
    EXPECT_TRUE(m.logged.empty());
    EXPECT_TRUE(m.untouched());
  }
}
#endif

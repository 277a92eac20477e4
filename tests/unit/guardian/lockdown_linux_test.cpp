#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "guardian/lockdown.hpp"
#include "support/process.hpp"

using namespace ostrel;
using namespace ostrel::guardian;
using ostrel::testing::TempDir;
namespace fs = std::filesystem;

TEST(WorkDirLockdown, RootOwnedPrivateFolderIsVerifiedByReadingItBack) {
  TempDir dir("lock");
  std::vector<std::string> logged;
  auto log = [&](const std::string& l) { logged.push_back(l); };
  const fs::path work = dir.path() / "OstrelPlayer" / "guardian-work";
  if (::geteuid() != 0) {
    // Without root the folder cannot be given to root: the read-back says so.
    EXPECT_FALSE(ensureWorkDirLocked(work, log));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("lockdown NOT verified"), std::string::npos);
    return;
  }
  ASSERT_TRUE(ensureWorkDirLocked(work, log));
  EXPECT_TRUE(logged.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Opened up by someone: locked again on the next pass.
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ensureWorkDirLocked(work, log));
  ASSERT_EQ(::lstat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A folder a member of the player's group made before the guardian ever
  // ran, with a link planted for the guardian's log: set aside whole, never
  // taken over, and a new empty one made.
  const fs::path planted = dir.path() / "planted" / "guardian-work";
  fs::create_directories(planted);
  const fs::path victim = dir.path() / "victim";
  ostrel::testing::writeText(victim, "victim's bytes");
  fs::create_symlink(victim, planted / "guardian.log");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  logged.clear();
  EXPECT_TRUE(ensureWorkDirLocked(planted, log));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("guardian-work was not made by root (owner uid 65534); moved it aside to " +
                                (planted.parent_path() / "guardian-work.untrusted.").string(),
                            0),
            0u)
      << logged[0];
  EXPECT_EQ(ostrel::testing::folderEntries(planted), std::vector<std::string>{});
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ostrel::testing::folderEntries(planted.parent_path()).size(), 2u);
  EXPECT_EQ(ostrel::testing::readAll(victim), "victim's bytes");

  // A link in its place is not a folder of ours.
  const fs::path linked = dir.path() / "linked-work";
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", linked);
  EXPECT_FALSE(ensureWorkDirLocked(linked, log));
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("lockdown NOT verified"), std::string::npos);

  // A folder that cannot be made: false, nothing said.
  logged.clear();
  EXPECT_FALSE(ensureWorkDirLocked("/proc/guardian-work", log));
  EXPECT_TRUE(logged.empty());
}
